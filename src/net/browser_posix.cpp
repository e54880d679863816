/*
 * Starts xdg-open detached; true means that process started, not that a page opened.
 */
#include "net/browser.h"

#include <QProcess>
#include <QString>

namespace kavro {

bool openInBrowser(const QByteArray& encodedUrl) {
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromUtf8(encodedUrl)});
}

} // namespace kavro
