#pragma once

#include "net/account_net.h"

#include <QString>
#include <QUrl>

namespace kavro {

// Whether tokens may be sent to `url`: https anywhere; plain http only to this computer
// (127.0.0.0/8, ::1, localhost), where nothing travels over a network.
bool tokenSafeAddress(const QUrl& url);

// Where refusals are written; nothing is written until it is set.
void setRefusalLog(NetLog log);

// Writes the refusal of `url` to the error log under `tag`; gives the message it logged.
QString logRefusedAddress(const QString& tag, const QUrl& url);

} // namespace kavro
