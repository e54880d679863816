#include "core/app_log.h"

#include "core/app_paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace kavro {

QString AppLog::logFile() {
    return AppPaths::logsDir() + QStringLiteral("/kavronotes.log");
}

QString AppLog::typeNameOf(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    const int colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

QString AppLog::currentStack() {
#if defined(__GLIBC__)
    void* frames[32];
    const int n = backtrace(frames, 32);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    QStringList lines;
    for (int i = 1; symbols && i < n; ++i)
        lines << QStringLiteral("#%1 %2").arg(i - 1).arg(QString::fromLocal8Bit(symbols.get()[i]));
    return lines.join(QLatin1Char('\n'));
#else
    return QStringLiteral("(no stack trace)");
#endif
}

void AppLog::error(const QString& tag, const std::exception& error, const QString& stack) {
    AppLog::error(tag, typeNameOf(error), QString::fromUtf8(error.what()), stack);
}

void AppLog::error(const QString& tag, const QString& typeName, const QString& text,
                   const QString& stack) {
    try {
        const QString path = logFile();
        QFile file(path);
        const bool tooBig = QFileInfo(path).size() > kMaxBytes;
        if (!file.open(tooBig ? QIODevice::WriteOnly | QIODevice::Truncate
                              : QIODevice::WriteOnly | QIODevice::Append))
            return;
        const QString record = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                               QStringLiteral(" [") + tag + QStringLiteral("] ") + typeName +
                               QStringLiteral(": ") + text + QLatin1Char('\n') + stack +
                               QLatin1Char('\n');
        file.write(record.toUtf8());
    } catch (...) {
    }
}

void AppLog::failure(const QString& tag, std::exception_ptr error) {
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        AppLog::error(tag, e);
    } catch (...) {
        AppLog::error(tag, QStringLiteral("unknown"), QStringLiteral("not a standard error"));
    }
}

QCoro::Task<> logged(QString tag, QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    AppLog::failure(tag, failure);
}

} // namespace kavro
