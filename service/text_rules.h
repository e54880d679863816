#pragma once

#include <QString>
#include <optional>

namespace kavro {

// Characters that must never reach storage: they would end a line early in a log or a
// config, hide text (NUL) or make a name read differently than it is (bidi overrides).
// Tab, line feed and carriage return are allowed only where multi-line text is (`multiLine`).
// Returns the 1-based line of the first such character, or nothing when the text is clean.
std::optional<int> forbiddenCharLine(const QString& text, bool multiLine);

// Why a display name (config name, country, city) is not acceptable; nothing when it is.
std::optional<QString> nameProblem(const QString& name, int maxLength);

// True for an IPv4 or IPv6 address in its plain written form.
bool isAddress(const QString& text);

} // namespace kavro
