#pragma once

#include "awg/types.h"
#include "screens/configs/config_issues.h"

#include <QString>
#include <variant>

// What adding a configuration takes before the service sees it, with no widget involved: the
// file rules, the clipboard rule and the checks of the text. Each step gives what the next one
// works on, or the problem to show.

namespace kavro {

// Largest configuration file read: 256 KiB.
inline constexpr qint64 kMaxConfigFileBytes = 262144;

// A configuration file's text, or why it cannot be one: no .conf extension, unreadable (missing,
// not a plain file, a read error), larger than kMaxConfigFileBytes or not UTF-8 text. Only
// plain files are opened: a device or a pipe named *.conf could stall the window forever.
std::variant<QString, ConfigIssue> readConfigFile(const QString& path, const QString& fileName);

// Whether pasted text looks like something to import: a vpn:// key or .conf text.
bool looksLikeConfig(const QString& trimmed);
// The clipboard's text, trimmed, as something to import, or why it is not.
std::variant<QString, ConfigIssue> pastedConfig(const QString& clipboard);

// The configuration a vpn:// key or .conf text holds, or why it cannot be added (a text that
// does not parse, or one that would run commands).
std::variant<AwgConf, ConfigIssue> checkedConfig(const QString& text);

} // namespace kavro
