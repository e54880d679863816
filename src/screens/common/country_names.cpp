#include "screens/common/country_names.h"

#include "core/l10n.h"

namespace kavro {

namespace {

struct Country {
    const char* code;
    const char* ru;
    const char* en;
};

constexpr Country kCountries[] = {
    {"NL", "Нидерланды", "Netherlands"}, {"DE", "Германия", "Germany"},
    {"FI", "Финляндия", "Finland"},      {"SE", "Швеция", "Sweden"},
    {"FR", "Франция", "France"},         {"GB", "Великобритания", "United Kingdom"},
    {"US", "США", "United States"},      {"CH", "Швейцария", "Switzerland"},
    {"AT", "Австрия", "Austria"},        {"PL", "Польша", "Poland"},
    {"LV", "Латвия", "Latvia"},          {"LT", "Литва", "Lithuania"},
    {"EE", "Эстония", "Estonia"},        {"KZ", "Казахстан", "Kazakhstan"},
    {"TR", "Турция", "Türkiye"},         {"AE", "ОАЭ", "UAE"},
    {"SG", "Сингапур", "Singapore"},     {"JP", "Япония", "Japan"},
    {"CA", "Канада", "Canada"},          {"ES", "Испания", "Spain"},
    {"IT", "Италия", "Italy"},           {"CZ", "Чехия", "Czechia"},
    {"RO", "Румыния", "Romania"},        {"BG", "Болгария", "Bulgaria"},
    {"RS", "Сербия", "Serbia"},          {"GE", "Грузия", "Georgia"},
    {"AM", "Армения", "Armenia"},        {"RU", "Россия", "Russia"},
};

} // namespace

QString countryName(const QString& code) {
    QString upper = code.toUpper();
    for (const Country& c : kCountries) {
        if (upper == QLatin1String(c.code))
            return kavro::tr(QString::fromUtf8(c.ru), QString::fromUtf8(c.en));
    }
    return upper;
}

} // namespace kavro
