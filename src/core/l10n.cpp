#include "core/l10n.h"

#include "core/app_settings.h"

namespace kavro {

QString tr(const QString& ru, const QString& en) {
    return AppSettings::instance()->isEn() ? en : ru;
}

QString ruPlural(long long n, const QString& one, const QString& few, const QString& many) {
    const long long m10 = ((n % 10) + 10) % 10;
    const long long m100 = ((n % 100) + 100) % 100;
    if (m10 == 1 && m100 != 11)
        return one;
    if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14))
        return few;
    return many;
}

} // namespace kavro
