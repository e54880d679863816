#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace kavro {

// Writes the whole file or nothing: temp file with the final mode, fsync, rename, fsync of
// the folder. A crash leaves either the old or the new content, never a mix.
bool atomicWrite(const QString& path, QByteArrayView data, mode_t mode, QString* error = nullptr);

// Moves an unreadable file out of the way as <path>.corrupt-<UTC time> and says so on stderr,
// so nothing the user had is lost silently. Returns the new path (empty when the move failed).
QString setAside(const QString& path, const QString& reason);

// Creates a folder (and its parents) with the given mode for the last part when missing (on
// Windows the last part gets a DACL for the service's own account, LocalSystem and the
// administrators only, whatever the mode). False with the reason otherwise.
bool ensureDir(const QString& path, mode_t mode, QString* why);

// A folder the service may keep secrets in or listen in: a real folder (not a symlink) owned by
// the service's own account and writable by nobody else. Nothing when it is; else the reason.
std::optional<QString> unsafeDirReason(const QString& path);

// Creates the folder when missing, then insists it is safe (see unsafeDirReason).
bool ensureSafeDir(const QString& path, mode_t mode, QString* error);

// The state folder (0700 when created) and the folders under it must be safe (see
// unsafeDirReason); false with the reason otherwise.
bool checkStateDir(const QString& path, QString* error);

// The whole content of a regular file, opened without following a symlink. Nothing with an
// empty error when the file does not exist; nothing with the reason when it cannot be read, is
// not a regular file or is larger than maxSize.
std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxSize, QString* error);

} // namespace kavro
