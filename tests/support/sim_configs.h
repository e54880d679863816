#pragma once

#include "core/json.h"

#include <QString>

// Configurations and failure scripts for tests that drive the real kavrovpn-service.
namespace kavro::test {

// A complete configuration whose only peer sits at `host`; keys differ per `n` so the service
// does not take two of them for duplicates.
inline QString confFor(const QString& host, int n) {
    static const char* keys[] = {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
                                 "aPxGwq8zERHQ3Q1cOZFdJ+cvJX5Ve5TPg0pzM0eRr3A=",
                                 "GN/4DjUwB3L8nq2d1ZT1dIy2j7lX8d3pzQ6ZKk4Rr0s="};
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.%2/32\n\n[Peer]\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                          "Endpoint = %3:51820\nAllowedIPs = 0.0.0.0/0\n")
        .arg(QLatin1String(keys[n]))
        .arg(n + 2)
        .arg(host);
}

// A silent documentation address: pings to it never come back.
inline const QString kSilent = QStringLiteral("198.51.100.1");

inline Json simFail(const char* when, const char* code) {
    Json args = Json::object();
    args["when"] = when;
    args["code"] = code;
    return args;
}

} // namespace kavro::test
