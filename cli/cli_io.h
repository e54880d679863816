#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>

namespace kavro::cli {

// Exit codes: 0 done, 1 the operation failed, 2 the command line was wrong.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

QString usageText();
int usageError(const QString& problem); // prints the problem and the usage to stderr
int failWith(const QString& message);   // prints "kavro: message" to stderr

std::optional<QByteArray> readInput(const QString& pathOrDash); // "-" reads stdin
void printLine(const std::string& line);
void printRaw(const std::string& text);
std::string trimmedUtf8(const std::string& s);

} // namespace kavro::cli
