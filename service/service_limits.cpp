#include "service_limits.h"

#include "service_host.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>

namespace kavro {

void addLimitOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {QStringLiteral("idle-ms"),
         QStringLiteral("Time a client has to send a whole request (default 10000)."),
         QStringLiteral("ms")},
        {QStringLiteral("max-connections"),
         QStringLiteral("Connections at once, all accounts together (default 512)."),
         QStringLiteral("n")},
        {QStringLiteral("max-connections-per-uid"),
         QStringLiteral("Connections at once of one account (default 32)."), QStringLiteral("n")},
        {QStringLiteral("max-connections-per-login"),
         QStringLiteral("Connections at once of one login, whatever uids it acts as (default 64)."),
         QStringLiteral("n")},
        {QStringLiteral("max-configs-per-uid"),
         QStringLiteral("Configurations one account may store (default 100)."),
         QStringLiteral("n")},
        {QStringLiteral("test-hooks"),
         QStringLiteral("Offer the commands tests use to order failures (sim driver only).")},
    });
}

int positiveOption(const QCommandLineParser& parser, const char* name, int fallback) {
    if (!parser.isSet(QLatin1String(name)))
        return fallback;
    bool ok = false;
    const int v = parser.value(QLatin1String(name)).toInt(&ok);
    if (!ok || v <= 0) {
        std::fprintf(stderr, "kavrovpn-service: --%s needs a positive number\n", name);
        std::exit(2);
    }
    return v;
}

Limits limitsFromOptions(const QCommandLineParser& parser) {
    Limits limits;
    limits.idleMs = positiveOption(parser, "idle-ms", limits.idleMs);
    limits.maxConnections = positiveOption(parser, "max-connections", limits.maxConnections);
    limits.maxConnectionsPerUid =
        positiveOption(parser, "max-connections-per-uid", limits.maxConnectionsPerUid);
    limits.maxConnectionsPerLogin =
        positiveOption(parser, "max-connections-per-login", limits.maxConnectionsPerLogin);
    limits.maxConfigsPerUid =
        positiveOption(parser, "max-configs-per-uid", limits.maxConfigsPerUid);
    fitConnectionLimit(limits, parser.isSet(QStringLiteral("max-connections")));
    return limits;
}

} // namespace kavro
