/*
 * Decides which addresses may receive tokens, and words and logs the refusals. The log function is
 * one atomic pointer for the whole process.
 */
#include "net/transport_policy.h"

#include <QHostAddress>
#include <atomic>

namespace kavro {

namespace {

std::atomic<NetLog> refusalLog{nullptr};

} // namespace

bool tokenSafeAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

void setRefusalLog(NetLog log) {
    refusalLog = log;
}

QString logRefusedAddress(const QString& tag, const QUrl& url) {
    // User info, query and fragment can carry secrets, so they stay out of the log.
    QString message =
        QStringLiteral("refused %1: tokens travel only over https (plain http only to loopback)")
            .arg(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
    // Loaded once, so the pointer tested is the pointer called.
    if (const NetLog log = refusalLog)
        log(tag, QStringLiteral("InsecureAddress"), message);
    return message;
}

} // namespace kavro
