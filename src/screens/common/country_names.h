#pragma once

#include <QString>

namespace kavro {

// A country's name in the UI language for its ISO 3166 code in any letter case; the code
// upper-cased when the table has no name for it; empty for an empty code. One table for every
// screen, so a server's country reads the same on Home and in the configurations list.
QString countryName(const QString& code);

} // namespace kavro
