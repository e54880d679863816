#pragma once

#include <QStringList>

namespace kavro::cli {

// `kavro check FILE|-`: vets a .conf file, config text or vpn:// key; prints one JSON object.
int runCheck(const QStringList& args);
// `kavro decode KEY|-`: prints the configuration text inside a vpn:// key.
int runDecode(const QStringList& args);

} // namespace kavro::cli
