#pragma once

#include <QString>
#include <chrono>
#include <optional>

// Number and text formatting shared by the screens (home, its chart tiles, the picker and the
// configurations list). Every function reads the current language from the settings.
namespace kavro {

// HH:MM:SS; hours are not wrapped at 24; negative durations count as zero.
QString formatDuration(std::chrono::milliseconds d);
// Decimal units: "1.50 GB", "150 MB", "99.9 MB".
QString formatVolume(qint64 bytes);
// "0.1 MB/s" and up, else whole KB/s.
QString formatSpeed(qint64 bps);
// "42 ms", or "—" without a measurement.
QString formatPing(std::optional<qint64> ms);
// "wg" → "WireGuard"; anything else → "AWG " + version.
QString versionLabel(const QString& version);
// Fixed-point with `digits` fraction digits; a decimal comma unless the language is English.
QString _num(int digits, double x);

} // namespace kavro
