#include "screens/tunnel/tunnel_text.h"

#include "core/l10n.h"

#include <QUrl>
#include <algorithm>

namespace kavro {

QString routingErrorText(const QString& code, const std::optional<QString>& owner) {
    if (code == QLatin1String("split_driver_busy") && owner && !owner->isEmpty())
        return kavro::tr(
                   QStringLiteral("Исключение программ недоступно: драйвер уже занят "
                                  "программой %1. Удалите %1 или отключите в ней раздельное "
                                  "туннелирование и перезагрузите компьютер. Сайты и адреса "
                                  "работают."),
                   QStringLiteral("App exclusions are unavailable: the driver is already used "
                                  "by %1. Uninstall %1 or turn off its split tunneling and "
                                  "restart the computer. Sites and addresses still work."))
            .arg(*owner);
    if (code == QLatin1String("split_driver_busy"))
        return kavro::tr("Исключение программ недоступно: драйвер занят другой VPN-программой. "
                         "Сайты и адреса работают.",
                         "App exclusions are unavailable: the driver is used by another VPN app. "
                         "Sites and addresses still work.");
    if (code == QLatin1String("split_driver")) {
#ifdef Q_OS_WIN
        return kavro::tr("Не удалось включить исключение программ. Сайты и адреса работают; "
                         "попробуйте переподключиться.",
                         "Could not enable app exclusions. Sites and addresses still work; try "
                         "reconnecting.");
#else
        // The Linux tunnel has no way to route by program: reconnecting would not change that.
        return kavro::tr("Туннель в этой системе не умеет исключать программы. Сайты и адреса "
                         "работают.",
                         "This system's tunnel cannot exclude apps. Sites and addresses still "
                         "work.");
#endif
    }
    if (code == QLatin1String("split_routes") || code == QLatin1String("split_firewall"))
        return kavro::tr("Не удалось применить исключения сайтов и адресов. Попробуйте "
                         "переподключиться.",
                         "Could not apply site and address exceptions. Try reconnecting.");
    if (code == QLatin1String("unavailable"))
        return kavro::tr("Служба KavroVPN не запущена.", "The KavroVPN service is not running.");
    return kavro::tr("Не удалось сохранить настройку (%1)", "Could not save the setting (%1)")
        .arg(code);
}

QString rejectedRuleText(const QString& rule) {
    return kavro::tr("Не похоже на адрес сайта или IP: %1", "Not a site address or IP: %1")
        .arg(ruleForDisplay(rule));
}

QString ruleForService(const QString& typed) {
    const bool ascii =
        std::all_of(typed.cbegin(), typed.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii)
        return typed;
    const bool wildcard = typed.startsWith(QLatin1String("*."));
    const QByteArray ace = QUrl::toAce(wildcard ? typed.mid(2) : typed);
    if (ace.isEmpty())
        return typed; // not a name: the service names it back as rejected
    return (wildcard ? QStringLiteral("*.") : QString()) + QString::fromLatin1(ace);
}

QString ruleForDisplay(const QString& stored) {
    if (!stored.contains(QLatin1String("xn--"), Qt::CaseInsensitive))
        return stored;
    const bool wildcard = stored.startsWith(QLatin1String("*."));
    const QString name = QUrl::fromAce((wildcard ? stored.mid(2) : stored).toLatin1());
    if (name.isEmpty())
        return stored;
    return (wildcard ? QStringLiteral("*.") : QString()) + name;
}

QString verdictText(const RoutingVerdict& verdict) {
    QString text = verdict.viaTunnel ? kavro::tr("Через VPN", "Through the VPN")
                                     : kavro::tr("Напрямую", "Direct");
    if (!verdict.rule)
        return text;
    const QString rule =
        *verdict.rule == QLatin1String("set:lan")
            ? kavro::tr("набор «Домашняя сеть»", "“Home network” preset")
            : kavro::tr("правило «%1»", "rule “%1”").arg(ruleForDisplay(*verdict.rule));
    return text + QStringLiteral(" · ") + rule;
}

QString modeTitle(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::all:
        return kavro::tr("Весь трафик", "All traffic");
    case RoutingMode::except:
        return kavro::tr("Всё, кроме исключений", "Everything except exceptions");
    case RoutingMode::only:
        return kavro::tr("Только выбранное", "Only selected");
    }
    return {};
}

QString modeDescription(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::all:
        return kavro::tr("Всё через VPN. Максимальная приватность",
                         "Everything through the VPN. Maximum privacy");
    case RoutingMode::except:
        return kavro::tr("Банки и местные сайты — напрямую. Рекомендуем",
                         "Banks and local sites connect directly. Recommended");
    case RoutingMode::only:
        return kavro::tr("VPN лишь для отмеченных сайтов и адресов",
                         "VPN only for the sites and addresses you add");
    }
    return {};
}

QString appInitials(const QString& name) {
    const QString t = name.trimmed();
    if (t.isEmpty())
        return QStringLiteral("?");
    if (t.size() == 1)
        return t.toUpper();
    return t.left(1).toUpper() + t.mid(1, 1).toLower();
}

QString appFolder(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('\\'));
    if (slash >= 0)
        return path.left(slash);
    // Linux paths have no backslash: their folder ends at the last slash.
    const int posix = path.lastIndexOf(QLatin1Char('/'));
    return posix > 0 ? path.left(posix) : path;
}

QString directHint(int direct) {
    if (direct == 0)
        return kavro::tr("Отметьте «Напрямую» у программ, которым VPN мешает: банк-клиент, игры, "
                         "торренты.",
                         "Mark “Direct” for apps the VPN gets in the way of: banking, games, "
                         "torrents.");
    return kavro::tr("Напрямую: %1. Уже запущенные программы нужно перезапустить.",
                     "Direct: %1. Apps that are already running need a restart.")
        .arg(direct);
}

QString appSearchHint(std::optional<int> rows) {
    if (!rows)
        return kavro::tr("Найти программу", "Find an app");
    return kavro::tr("Поиск по программам: %1", "Search apps: %1").arg(*rows);
}

} // namespace kavro
