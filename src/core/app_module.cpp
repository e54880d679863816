#include "core/app_module.h"

#include "core/app_log.h"

#include <QCoreApplication>
#include <QLibrary>

namespace kavro {

QFunctionPointer moduleFunction(const char* file, const char* symbol, const QString& tag) {
    QLibrary module(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                    QLatin1String(file));
    const QFunctionPointer found = module.load() ? module.resolve(symbol) : nullptr;
    if (!found)
        AppLog::error(tag, QStringLiteral("module"), module.errorString());
    return found;
}

} // namespace kavro
