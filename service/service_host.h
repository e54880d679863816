#pragma once

#include "service_limits.h"

#include <QString>

class QCoreApplication;

namespace kavro {

// What the service needs from the system it runs on, beside its transport and its files.

// Where clients find the service: the Unix socket's path, or the named pipe on Windows.
QString defaultServiceAddress();
// The folder for configurations and keys.
QString defaultStateDir();
// Sets the process up before anything else runs (signals, sockets) and ends the event loop when
// the system asks the service to stop, so the process leaves through its destructors.
void prepareProcess(QCoreApplication& app);
// Raises the process's own bound on open connections where it has one, and unless the
// connection limit was given, keeps that limit well inside it, so accept never runs out.
void fitConnectionLimit(Limits& limits, bool keepConnectionLimit);

} // namespace kavro
