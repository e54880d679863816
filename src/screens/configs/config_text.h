#pragma once

#include "screens/common/country_names.h"
#include "tunnel/models.h"

#include <QDateTime>
#include <QString>
#include <optional>

// The words a configuration is shown with on cards, in its details and in the import dialogs.
// Each reads the current language from the settings; those that compare with the clock take
// `now` so tests can fix it.
namespace kavro {

// The longest configuration name the service stores, in characters (code points).
inline constexpr int kConfigNameLimit = 64;

// The name a configuration file suggests: its file name without ".conf", cut to the limit at a
// whole character as the reader sees it (a flag or a letter with its accents is never split).
QString nameFromFileName(const QString& fileName);

// "42 ms", or "—" without a measurement (the home screen's formatPing).
QString pingText(std::optional<qint64> ms);
// "no expiry", "expired", or "until " + shortDate of the expiry time.
QString termText(const ConfigMeta& meta, const QDateTime& now = QDateTime::currentDateTimeUtc());
// "Mar 5, 2026" / "5 мар. 2026", from the date as the value holds it (its own offset).
QString shortDate(const QDateTime& time);
// A warning for configurations that expire within three days, or none.
std::optional<QString> expiringText(const ConfigMeta& meta,
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());
// The upper-cased country code, else the first character of the endpoint's host, else "?".
QString flagLabel(const ConfigMeta& meta);
// The host part of "host:port", "[v6]:port"; a bare IPv6 address stays whole.
QString hostOf(const QString& endpoint);

} // namespace kavro
