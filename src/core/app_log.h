#pragma once

#include <QString>
#include <exception>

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

    static QString logFile();
    static QString currentStack();
    static QString typeNameOf(const std::exception& error);
};

} // namespace kavro
