#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace kavro {

// The error code of an account server or identity provider address that was refused.
inline constexpr const char* kInsecureAddress = "insecure_address";

// A failed account server request: "network", "bad_response", "unauthorized", "http_<status>"
// or the lower-case code the server sent. `status` is absent when no response arrived.
class ApiException : public std::exception {
public:
    ApiException(QString code, QString message, std::optional<int> status = std::nullopt);

    QString code;
    QString message;
    std::optional<int> status;

    QString toString() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// A sign-in that did not produce an ID token: "cancelled", "state", "exchange" or "network".
class LoginException : public std::exception {
public:
    LoginException(QString code, QString detail);

    QString code;
    QString detail;

    QString toString() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

} // namespace kavro
