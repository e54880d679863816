// The Windows side of the service's files: folders whose DACL lets only the service's account,
// LocalSystem and the administrators in, and files read without following a link.
#include "fs_util.h"
#include "win_util.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <aclapi.h>

namespace kavro {

namespace {

// Rights that let someone change a folder or what it holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool trustedSid(PSID sid, const QString& own) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || sidText(sid) == own;
}

struct LocalMemory {
    void* p = nullptr;
    ~LocalMemory() { LocalFree(p); }
};

} // namespace

bool atomicWrite(const QString& path, QByteArrayView data, mode_t, QString* error) {
    // QSaveFile writes a temporary file beside, flushes it to the disk and renames it over the
    // old one; the file takes the folder's DACL, which is what guards it here.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(data.constData(), data.size()) != data.size() || !file.commit()) {
        if (error)
            *error =
                QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

bool ensureDir(const QString& path, mode_t, QString* why) {
    QFileInfo info(path);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("cannot create ") + info.absolutePath();
        return false;
    }
    const QString sddl =
        QStringLiteral("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%1)").arg(ownSidText());
    LocalMemory security;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            reinterpret_cast<const wchar_t*>(sddl.utf16()), SDDL_REVISION_1, &security.p,
            nullptr)) {
        *why = QStringLiteral("cannot describe the folder's security: ") + lastErrorText();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.p, FALSE};
    if (CreateDirectoryW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                         &attributes) ||
        (GetLastError() == ERROR_ALREADY_EXISTS && QFileInfo(path).isDir()))
        return true;
    *why = QStringLiteral("cannot create ") + path + QStringLiteral(": ") + lastErrorText();
    return false;
}

std::optional<QString> unsafeDirReason(const QString& path) {
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("cannot inspect it: ") + lastErrorText();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return QStringLiteral("it is not a folder (a link or another kind of file)");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD got = GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &descriptor.p);
    if (got != ERROR_SUCCESS)
        return QStringLiteral("cannot read its security: ") + lastErrorText(got);
    const QString own = ownSidText();
    if (!owner || !trustedSid(owner, own))
        return QStringLiteral("it belongs to %1, not to the service's account %2")
            .arg(sidText(owner), own);
    if (!dacl)
        return QStringLiteral("it has no DACL, so every account may write to it");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) ||
            header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &ace->SidStart;
        if ((ace->Mask & kWriteRights) && !trustedSid(sid, own))
            return QStringLiteral("other accounts may write to it (%1)").arg(sidText(sid));
    }
    return std::nullopt;
}

std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxSize, QString* error) {
    error->clear();
    // The link itself is opened, never what it points to, and then refused below.
    HANDLE file = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            *error = QStringLiteral("cannot open: ") + lastErrorText(code);
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    QByteArray data;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *error = QStringLiteral("not a regular file");
    } else if (const qint64 size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
               size > maxSize) {
        *error = QStringLiteral("larger than %1 bytes").arg(maxSize);
    } else {
        data.resize(static_cast<qsizetype>(size));
        qsizetype got = 0;
        while (got < data.size()) {
            DWORD n = 0;
            if (!ReadFile(file, data.data() + got, DWORD(data.size() - got), &n, nullptr) || n == 0)
                break;
            got += n;
        }
        if (got != data.size())
            *error = QStringLiteral("short read: ") + lastErrorText();
    }
    CloseHandle(file);
    if (!error->isEmpty())
        return std::nullopt;
    return data;
}

} // namespace kavro
