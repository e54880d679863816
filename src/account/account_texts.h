#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// The user's words for the account's state, shared by the account screen and `kavro account`.
namespace kavro {

// The line shown for the account controller's error code; none when nothing is to be shown
// (no error, or the user cancelled the sign-in).
std::optional<QString> accountErrorText(const std::optional<QString>& code);

// "Осталось 21 день" / "21 days left".
QString daysLeftText(int days);
// The unit alone: "день", "дня", "дней" / "day", "days".
QString daysUnitText(int days);
// Day and month with two digits, then the year: 05.01.2026, in the zone the value carries.
QString accountDateText(const QDateTime& value);

} // namespace kavro
