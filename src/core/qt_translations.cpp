#include "core/qt_translations.h"

#include "core/app_settings.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace kavro {

namespace {

struct QtTexts {
    QTranslator* translator = nullptr;
    QString language; // what the translator holds; empty: nothing installed
};

void apply(QtTexts& texts) {
    const QString wanted =
        AppSettings::instance()->isEn() ? QString() : AppSettings::instance()->locale();
    if (wanted == texts.language)
        return;
    QCoreApplication::removeTranslator(texts.translator);
    texts.language.clear();
    if (wanted.isEmpty())
        return;
    for (const QString& dir :
         {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
          QCoreApplication::applicationDirPath() + QStringLiteral("/translations")}) {
        if (texts.translator->load(QStringLiteral("qtbase_") + wanted, dir)) {
            QCoreApplication::installTranslator(texts.translator);
            texts.language = wanted;
            return;
        }
    }
}

} // namespace

void followUiLanguageInQt() {
    static QtTexts texts;
    if (texts.translator)
        return;
    texts.translator = new QTranslator(QCoreApplication::instance());
    QObject::connect(AppSettings::instance(), &AppSettings::changed, texts.translator,
                     [] { apply(texts); });
    apply(texts);
}

} // namespace kavro
