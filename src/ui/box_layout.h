#pragma once

#include <QBoxLayout>

namespace kavro {

// Box layouts without margins, as every panel and column of the screens stacks its parts.
inline QVBoxLayout* columnLayout(QWidget* owner, int spacing) {
    auto* c = new QVBoxLayout(owner);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(spacing);
    return c;
}

inline QHBoxLayout* rowLayout(int spacing) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

} // namespace kavro
