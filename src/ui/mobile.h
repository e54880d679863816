#pragma once

#include "ui/theme.h"

#include <QColor>
#include <optional>

// The width rule every screen uses to pick its wide or narrow layout.
namespace kavro {

inline bool isPhone(int logicalWidth) {
    return logicalWidth < theme::kPhoneWidth;
}
inline int panelPadding(bool phone) {
    return phone ? 16 : 24;
}
// Phones get an explicit, denser panel fill; desktops keep the panel's own.
inline std::optional<QColor> phoneGlassFill(bool phone) {
    if (!phone)
        return std::nullopt;
    return theme::color(theme::kPhoneGlassFill);
}

} // namespace kavro
