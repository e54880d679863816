#include "screens/configs/config_text.h"

#include "core/l10n.h"
#include "screens/common/format.h"

#include <QTextBoundaryFinder>

namespace kavro {

namespace {

constexpr const char* kMonthsEn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthsRu[] = {"янв.", "фев.", "мар.", "апр.", "мая",  "июн.",
                                     "июл.", "авг.", "сен.", "окт.", "ноя.", "дек."};

// The first user-perceived character (a flag emoji or a letter with its accents stays whole).
QString firstGrapheme(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : 1);
}

} // namespace

QString nameFromFileName(const QString& fileName) {
    QString name = fileName;
    if (name.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive))
        name.chop(5);
    if (name.toUcs4().size() <= kConfigNameLimit)
        return name;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    qsizetype cut = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        if (QStringView(name).left(next).toUcs4().size() > kConfigNameLimit)
            break;
        cut = next;
    }
    return name.left(cut).trimmed();
}

QString pingText(std::optional<qint64> ms) {
    return formatPing(ms);
}

QString shortDate(const QDateTime& time) {
    const QDate d = time.date();
    const int month = d.month() - 1;
    if (month < 0 || month > 11)
        return {};
    const QString en =
        QStringLiteral("%1 %2, %3").arg(QLatin1String(kMonthsEn[month])).arg(d.day()).arg(d.year());
    const QString ru = QStringLiteral("%1 %2 %3")
                           .arg(d.day())
                           .arg(QString::fromUtf8(kMonthsRu[month]))
                           .arg(d.year());
    return kavro::tr(ru, en);
}

QString termText(const ConfigMeta& meta, const QDateTime& now) {
    if (!meta.expiresAt)
        return kavro::tr(QStringLiteral("без срока"), QStringLiteral("no expiry"));
    if (*meta.expiresAt < now)
        return kavro::tr(QStringLiteral("срок истёк"), QStringLiteral("expired"));
    return kavro::tr(QStringLiteral("до "), QStringLiteral("until ")) + shortDate(*meta.expiresAt);
}

std::optional<QString> expiringText(const ConfigMeta& meta, const QDateTime& now) {
    if (!meta.expiresAt)
        return std::nullopt;
    if (*meta.expiresAt < now)
        return kavro::tr(QStringLiteral("Срок истёк"), QStringLiteral("Expired"));
    const std::optional<int> n = meta.daysLeft(now);
    if (!n || *n >= 4)
        return std::nullopt;
    if (*n < 1)
        return kavro::tr(QStringLiteral("Истекает сегодня"), QStringLiteral("Expires today"));
    const QString ru =
        QStringLiteral("Истекает через %1 ").arg(*n) +
        ruPlural(*n, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней"));
    const QString en = QStringLiteral("Expires in %1 ").arg(*n) +
                       (*n == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    return kavro::tr(ru, en);
}

QString hostOf(const QString& endpoint) {
    QString e = endpoint.trimmed();
    if (e.startsWith(QLatin1Char('['))) {
        const qsizetype close = e.indexOf(QLatin1Char(']'));
        if (close <= 0)
            return e;
        return e.mid(1, close - 1);
    }
    const qsizetype last = e.lastIndexOf(QLatin1Char(':'));
    if (last <= 0 || last != e.indexOf(QLatin1Char(':')))
        return e;
    return e.left(last);
}

QString flagLabel(const ConfigMeta& meta) {
    if (meta.country && !meta.country->isEmpty())
        return meta.country->toUpper();
    const QString host = hostOf(meta.endpoint);
    if (host.isEmpty())
        return QStringLiteral("?");
    return firstGrapheme(host).toUpper();
}

} // namespace kavro
