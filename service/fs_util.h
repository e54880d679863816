#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace kavro {

// Writes the whole file or nothing: temp file with the final mode, fsync, rename, fsync of
// the folder. A crash leaves either the old or the new content, never a mix.
bool atomicWrite(const QString& path, const QByteArray& data, mode_t mode,
                 QString* error = nullptr);

// Moves an unreadable file out of the way as <path>.corrupt-<UTC time> and says so on stderr,
// so nothing the user had is lost silently. Returns the new path (empty when the move failed).
QString setAside(const QString& path, const QString& reason);

// Creates a folder (and its parents) with the given mode for the last part when missing.
bool ensureDir(const QString& path, mode_t mode);

} // namespace kavro
