#pragma once

#include "tunnel/models.h"

#include <QString>
#include <optional>

// Texts of the Tunnel section that do not depend on a widget. Every function reads the current
// language from the settings.
namespace kavro {

// The message for a routing failure code; `owner` names the program holding the driver.
QString routingErrorText(const QString& code, const std::optional<QString>& owner = std::nullopt);
// The message under the rule input for a rule the service rejected (named as people read it).
QString rejectedRuleText(const QString& rule);
// A site rule or host as the service takes it: an internationalised name (`пример.рф`,
// `*.пример.рф`) in its ASCII form; anything else, or a name that has none, exactly as typed.
QString ruleForService(const QString& typed);
// A rule or host from the service as people read it: ASCII-encoded labels in their own script.
QString ruleForDisplay(const QString& stored);
// "Through the VPN" / "Direct", then " · " and the deciding rule when the verdict names one.
QString verdictText(const RoutingVerdict& verdict);

QString modeTitle(RoutingMode mode);
QString modeDescription(RoutingMode mode);

// Two letters of a program's name for its tile: "Telegram" → "Te", "x" → "X", "" → "?".
QString appInitials(const QString& name);
// The folder of a path: up to its last "\" (or "/"), or the whole path without one.
QString appFolder(const QString& path);
// The line under the apps panel's title for a number of direct programs.
QString directHint(int direct);
// The search field's hint: "Find an app" while loading, else with the number of rows.
QString appSearchHint(std::optional<int> rows);

} // namespace kavro
