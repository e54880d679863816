#pragma once

#include <QString>
#include <exception>
#include <qcoro/qcorotask.h>

namespace kavro {

// Append-only log of failures the user is not shown. Never throws.
class AppLog {
public:
    static constexpr qint64 kMaxBytes = 524288;

    // One record: local time, " [tag] ", the error's class name, ": ", its text, a line
    // break, the stack trace and a line break. The file is emptied once it passes kMaxBytes.
    static void error(const QString& tag, const std::exception& error,
                      const QString& stack = currentStack());
    static void error(const QString& tag, const QString& typeName, const QString& text,
                      const QString& stack = currentStack());
    // The same with the stack where it is written: a plain function, for the modules' log.
    static void record(const QString& tag, const QString& typeName, const QString& text) {
        error(tag, typeName, text);
    }
    // Whatever was thrown: a standard error by its class and text, anything else as
    // "unknown". The stack is the catcher's, the thrower's being gone by then.
    static void failure(const QString& tag, std::exception_ptr error);

    static QString logFile();
    static QString currentStack();
    static QString typeNameOf(const std::exception& error);
};

// Runs `task` to its end; a failure the user is deliberately not shown is written to the app
// log under `tag` instead of vanishing.
QCoro::Task<> logged(QString tag, QCoro::Task<> task);

} // namespace kavro
