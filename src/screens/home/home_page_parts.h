#pragma once

#include "account/account_models.h"

#include <QBoxLayout>
#include <QWidget>
#include <qcoro/qcorotask.h>

// Pieces shared by the home screen's files; not used elsewhere.
namespace kavro::home {

inline constexpr int kSideWidth = 320;
inline constexpr int kBesideFrom = 760;
inline constexpr int kGap = 24;
inline constexpr int kDesktopButton = 240;
inline constexpr int kPhoneButton = 210;

AccountStatus accountStatus(); // `unknown` without an account controller

} // namespace kavro::home

namespace kavro {

// The centre column and the side column: side by side from 760 px, else one under the other.
class HomeColumns : public QWidget {
public:
    HomeColumns(QWidget* centre, QWidget* side);
    bool beside() const { return _box->direction() == QBoxLayout::LeftToRight; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void _arrange(int width);
    QBoxLayout* _box;
    QWidget* _side;
    bool _arranged = false;
};

} // namespace kavro
