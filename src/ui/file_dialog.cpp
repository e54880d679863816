/*
 * Flattens the theme palette into opaque colours and gives it to a modal file picker, which blocks
 * the caller until the user answers; the palette is rebuilt on each call.
 */
#include "ui/file_dialog.h"

#include "ui/theme.h"

#include <QFileDialog>

namespace kavro {

QPalette standardDialogPalette() {
    QPalette p = buildKavroTheme();
    for (int g = 0; g < QPalette::NColorGroups; ++g) {
        const auto group = QPalette::ColorGroup(g);
        const QColor under = p.color(group, QPalette::Window);
        for (int r = 0; r < QPalette::NColorRoles; ++r) {
            const auto role = QPalette::ColorRole(r);
            const QColor c = p.color(group, role);
            if (c.alpha() == 255)
                continue;
            const qreal a = c.alphaF();
            // Blends the colour onto its own group's Window colour: white at alpha 0.5 over a 0.2
            // grey gives 0.6. fromRgbF leaves alpha at 1, and Window blended with itself keeps its
            // RGB.
            p.setColor(group, role,
                       QColor::fromRgbF(c.redF() * a + under.redF() * (1 - a),
                                        c.greenF() * a + under.greenF() * (1 - a),
                                        c.blueF() * a + under.blueF() * (1 - a)));
        }
    }
    return p;
}

QString askForExistingFile(QWidget* parent, const QString& title, const QString& filter) {
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setObjectName(QStringLiteral("k-file-dialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setPalette(standardDialogPalette());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // value(0) gives an empty string instead of reading out of range if the list is empty.
    return dialog.selectedFiles().value(0);
}

} // namespace kavro
