#pragma once

#include "core/json.h"

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace kavro {

// A failed request to the tunnel service: the service's own error, or one of the client's
// ("unavailable", "timeout", "internal").
class BackendException : public std::exception {
public:
    BackendException(QString code, QString message, std::optional<Json> details = std::nullopt)
        : code(std::move(code)), message(std::move(message)), details(std::move(details)),
          _text(QStringLiteral("BackendException(%1): %2")
                    .arg(this->code, this->message)
                    .toStdString()) {}

    QString code;
    QString message;
    std::optional<Json> details; // an object when present

    QString toString() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

} // namespace kavro
