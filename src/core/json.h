#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace kavro {

// Member order is part of every format we send or store, so ordered_json throughout.
using Json = nlohmann::ordered_json;

inline QString qstr(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string sstr(const QString& s) {
    return s.toStdString();
}

} // namespace kavro
