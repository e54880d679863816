/*
 * Words account error codes, day counts and dates for the user, handing tr() the Russian and
 * English text together.
 */
#include "account/account_texts.h"

#include "core/l10n.h"
#include "net/account_errors.h"

namespace kavro {

std::optional<QString> accountErrorText(const std::optional<QString>& code) {
    // Must stay first, because the comparisons below dereference `code`.
    if (!code || *code == QLatin1String("cancelled"))
        return std::nullopt;
    if (*code == QLatin1String("network"))
        return kavro::tr("Нет связи с сервером", "No connection to the server");
    if (*code == QLatin1String("session_revoked"))
        return kavro::tr("Сессия завершена, войдите снова",
                         "Your session has ended, please sign in again");
    if (*code == QLatin1String("not_signed_in"))
        return kavro::tr("Вы не вошли в Kavro ID", "You are not signed in to Kavro ID");
    if (*code == QLatin1String(kInsecureAddress))
        return kavro::tr("Адрес сервера без шифрования (http://) не принят: нужен https://",
                         "An unencrypted server address (http://) was refused: https:// is needed");
    // Every other code ends here, "bad_response" included, so a raw code is never shown.
    return kavro::tr("Не удалось выполнить действие. Повторите попытку",
                     "Something went wrong. Please try again");
}

QString daysUnitText(int days) {
    return kavro::tr(
        ruPlural(days, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней")),
        days == 1 ? QStringLiteral("day") : QStringLiteral("days"));
}

QString daysLeftText(int days) {
    // Both sentences are built before tr() picks one. The unit is already in the current language,
    // so it fits the sentence returned.
    return kavro::tr(QStringLiteral("Осталось %1 %2").arg(days).arg(daysUnitText(days)),
                     QStringLiteral("%1 %2 left").arg(days).arg(daysUnitText(days)));
}

QString accountDateText(const QDateTime& value) {
    // The fixed pattern ignores the system's date format, and an invalid value gives an empty
    // text.
    return value.toString(QStringLiteral("dd.MM.yyyy"));
}

} // namespace kavro
