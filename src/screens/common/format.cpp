#include "screens/common/format.h"

#include "core/app_settings.h"
#include "core/l10n.h"

#include <algorithm>

namespace kavro {

namespace {
QString twoDigits(qint64 n) {
    return QString::number(n).rightJustified(2, QLatin1Char('0'));
}
} // namespace

QString formatDuration(std::chrono::milliseconds d) {
    const qint64 total =
        std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    return twoDigits(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') +
           twoDigits(seconds);
}

QString _num(int digits, double x) {
    QString text = QString::number(x, 'f', digits);
    if (!AppSettings::instance()->isEn())
        text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

QString formatVolume(qint64 bytes) {
    const double mb = static_cast<double>(bytes) / 1'000'000.0;
    if (mb >= 1000)
        return _num(2, mb / 1000) + QLatin1Char(' ') +
               kavro::tr(QStringLiteral("ГБ"), QStringLiteral("GB"));
    const QString unit = kavro::tr(QStringLiteral("МБ"), QStringLiteral("MB"));
    if (mb >= 100)
        return _num(0, mb) + QLatin1Char(' ') + unit;
    return _num(1, mb) + QLatin1Char(' ') + unit;
}

QString formatSpeed(qint64 bps) {
    const double mbs = static_cast<double>(bps) / 1'000'000.0;
    if (mbs >= 0.1)
        return _num(1, mbs) + QLatin1Char(' ') +
               kavro::tr(QStringLiteral("МБ/с"), QStringLiteral("MB/s"));
    return _num(0, static_cast<double>(bps) / 1000.0) + QLatin1Char(' ') +
           kavro::tr(QStringLiteral("КБ/с"), QStringLiteral("KB/s"));
}

QString formatPing(std::optional<qint64> ms) {
    if (!ms)
        return QStringLiteral("—");
    return QString::number(*ms) + QLatin1Char(' ') +
           kavro::tr(QStringLiteral("мс"), QStringLiteral("ms"));
}

QString versionLabel(const QString& version) {
    if (version == QLatin1String("wg"))
        return QStringLiteral("WireGuard");
    return QStringLiteral("AWG ") + version;
}

} // namespace kavro
