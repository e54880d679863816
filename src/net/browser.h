#pragma once

#include <QByteArray>

namespace kavro {

// Hands an encoded http(s) address to the desktop's browser as one argument (no shell sees
// it): xdg-open on Linux, the shell's "open" verb on Windows. False when it could not start.
bool openInBrowser(const QByteArray& encodedUrl);

} // namespace kavro
