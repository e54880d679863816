#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRgb>

class QWidget;

class QApplication;

// The one place for the kit's colours, type scale and motion values. Controls and screens take
// their style from here, never from literals of their own.
namespace kavro::theme {

// Palette (ARGB).
inline constexpr QRgb kCrimson = 0xFFC21E4A;
inline constexpr QRgb kPink = 0xFFE0587E;
inline constexpr QRgb kDeep1 = 0xFF6B0A22;
inline constexpr QRgb kDeep2 = 0xFF7A0E2E;
inline constexpr QRgb kDeep3 = 0xFF7A1430;
inline constexpr QRgb kDeep4 = 0xFF2A0010;
inline constexpr QRgb kBrightCrimson = 0xFFD42A5C;
inline constexpr QRgb kDanger = 0xFFFF4D6D;
inline constexpr QRgb kDangerText = 0xFFFFB3C0;
inline constexpr QRgb kOk = 0xFF4ADE80;
inline constexpr QRgb kWarning = 0xFFF5B85B;
inline constexpr QRgb kBackground = 0xFF0A0004;
inline constexpr QRgb kFloating = 0xF21A0008;
inline constexpr QRgb kText = 0xFFF5E6EA;
inline constexpr QRgb kMuted = 0x8CF5E6EA;
inline constexpr QRgb kSecondary = 0x99F5E6EA;
inline constexpr QRgb kHint = 0x59F5E6EA;
inline constexpr QRgb kBorder12 = 0x1FFFFFFF;
inline constexpr QRgb kBorder8 = 0x14FFFFFF;
inline constexpr QRgb kBorder6 = 0x0FFFFFFF;
inline constexpr QRgb kHover = 0x0FFFFFFF;
inline constexpr QRgb kBlush = 0xFFF0B7C6;   // upload series, focus ring, "few days left"
inline constexpr QRgb kSoftRed = 0xFFFF8098; // a failed setting change
inline constexpr QRgb kSelection = 0x55C21E4A;
inline constexpr QRgb kScrollThumb = 0x33F5E6EA;
inline constexpr QRgb kInputFill = 0x0DFFFFFF;
inline constexpr QRgb kGlassFill = 0x731E050F;
inline constexpr QRgb kPhoneGlassFill = 0xD91E050F;
inline constexpr QRgb kDialogFill = 0xD91A0008;
inline constexpr QRgb kPhoneBar = 0xFF0A0004;

inline QColor color(QRgb argb) {
    return QColor::fromRgba(argb);
}
// The same colour at another alpha (0–255).
inline QColor withAlpha(QRgb argb, int alpha) {
    QColor c = QColor::fromRgba(argb);
    c.setAlpha(alpha);
    return c;
}

// A label's (or any widget's) text colour, through its palette so styles and children follow.
void setTextColor(QWidget* widget, const QColor& color);
inline void setTextColor(QWidget* widget, QRgb argb) {
    setTextColor(widget, color(argb));
}

// Type scale.
struct TextStyle {
    qreal size;
    int weight;
    qreal letterSpacing; // absolute, in pixels
    qreal lineHeight;    // ratio of line height to size; 0 = the font's own
    QRgb color;
    bool tabular = false;
};

inline constexpr const char* kFontFamily = "Inter";

inline constexpr TextStyle kPageTitle{28, 600, -0.56, 34.0 / 28, kText};
inline constexpr TextStyle kSectionTitle{20, 600, -0.2, 26.0 / 20, kText};
inline constexpr TextStyle kLead{17, 400, 0, 26.0 / 17, kText};
inline constexpr TextStyle kBody{15, 400, 0, 22.0 / 15, kText};
inline constexpr TextStyle kBodyStrong{15, 600, 0, 22.0 / 15, kText};
inline constexpr TextStyle kCaption{13, 400, 0, 18.0 / 13, kMuted};
inline constexpr TextStyle kOverline{11, 500, 1.76, 14.0 / 11, kMuted};
inline constexpr TextStyle kFigure{22, 500, 0, 0, kText, true};

// "Inter" at a pixel size and CSS weight (100–900). Qt 6.4 has no API for OpenType features:
// tabular figures are laid out by drawTabularText (equal digit cells), not by the font.
QFont font(qreal pixelSize, int weight = 400, qreal letterSpacing = 0);
QFont font(const TextStyle& style);

// Motion.
inline constexpr int kFastMs = 120;
inline constexpr int kControlMs = 150;
inline constexpr int kToggleMs = 180;
inline constexpr int kThemeChangeMs = 200;
inline constexpr int kTooltipDelayMs = 400;

// Layout.
inline constexpr int kPhoneWidth = 720; // narrower windows use the phone layout
inline constexpr int kSidebarWidth = 220;

// Kit metrics and the few colours that belong to single controls.
inline constexpr QRgb kPrimaryBorder = 0x38FFFFFF;
inline constexpr QRgb kToggleOnBorder = 0x40FFFFFF;
inline constexpr QRgb kGlassHoverFill = 0x17FFFFFF;
inline constexpr QRgb kDangerFill = 0x1FFF4D6D;
inline constexpr QRgb kDangerHoverFill = 0x33FF4D6D;
inline constexpr QRgb kDangerBorder = 0x66FF4D6D;
inline constexpr QRgb kSegmentFill = 0x38C21E4A;
inline constexpr QRgb kSegmentBorder = 0x66C21E4A;
inline constexpr QRgb kTileFill = 0x38C21E4A;
inline constexpr QRgb kTileBorder = 0x8CC21E4A;
inline constexpr QRgb kTileGlow = 0x73C21E4A;
inline constexpr QRgb kSheen = 0x0AFFFFFF;
inline constexpr QRgb kShadow = 0x80000000;
inline constexpr QRgb kBarrier = 0x8C000000;
inline constexpr QRgb kGradientLight = 0xFFFFC2D1;

inline constexpr int kButtonRadius = 14;
inline constexpr int kButtonHeight = 42;
inline constexpr int kButtonCompactHeight = 34;
inline constexpr int kButtonPadding = 18;
inline constexpr int kButtonCompactPadding = 12;
inline constexpr int kIconButtonSize = 34;
inline constexpr int kPanelRadius = 24;
inline constexpr qreal kDisabledOpacity = 0.45;
inline constexpr qreal kBlurSigma = 16;
inline constexpr int kDialogWidth = 560;
inline constexpr int kDialogPadding = 24;
inline constexpr int kDialogRadius = 28;
inline constexpr int kDialogSideMargin = 16;
inline constexpr qreal kDialogMaxHeight = 0.88;
inline constexpr int kDialogMs = 200;
inline constexpr int kToastShortMs = 3000;
inline constexpr int kToastLongMs = 6000;
inline constexpr int kSpinnerTurnMs = 900;

// Converts a blur radius (the soft edge's extent) into a Gaussian sigma.
inline constexpr qreal blurSigma(qreal radius) {
    return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

} // namespace kavro::theme

namespace kavro {

// The application palette and font; installs the kit's look on the whole application.
QPalette buildKavroTheme();
void applyKavroTheme(QApplication& app);
// Adds the wordmark's built-in face ("Kavro Wordmark"); applyKavroTheme does it first thing.
bool registerWordmarkFace();

} // namespace kavro
