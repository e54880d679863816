#pragma once

#include "tunnel/pipe_backend.h"

#include <QStringList>
#include <functional>
#include <optional>
#include <string>

namespace kavro::cli {

using Printer = std::function<void(const std::string& line)>;

bool isServiceCommand(const QString& command);
// What is wrong with the arguments of a service command, before the service is asked anything.
std::optional<QString> serviceCommandMisuse(const QString& command, const QStringList& args);

// Runs one service command over `backend` and gives the exit code. `out` gets the result as
// JSON lines; failures go to `err` as "code: message". `watch` never ends on its own.
QCoro::Task<int> runServiceCommand(PipeBackend& backend, QString command, QStringList args,
                                   Printer out, Printer err);

} // namespace kavro::cli
