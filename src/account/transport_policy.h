#pragma once

#include <QString>
#include <QUrl>

namespace kavro {

// The error code of an account server or identity provider address that was refused.
inline constexpr const char* kInsecureAddress = "insecure_address";

// Whether tokens may be sent to `url`: https anywhere; plain http only to this computer
// (127.0.0.0/8, ::1, localhost), where nothing travels over a network.
bool tokenSafeAddress(const QUrl& url);

// Writes the refusal of `url` to the error log under `tag`; gives the message it logged.
QString logRefusedAddress(const QString& tag, const QUrl& url);

} // namespace kavro
