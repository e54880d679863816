#pragma once

// Small Win32 helpers the service's Windows files share.

#include <windows.h>

#include <QString>

#include <sddl.h>

namespace kavro {

// The system's text for an error code, with the code.
inline QString lastErrorText(DWORD code = GetLastError()) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString out = text ? QString::fromWCharArray(text).trimmed() : QString();
    LocalFree(text);
    return QStringLiteral("%1 (error %2)").arg(out).arg(code);
}

inline QString sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("?");
    QString out = QString::fromWCharArray(text);
    LocalFree(text);
    return out;
}

// The SID of the account this process runs as, in its text form ("S-1-5-18" for LocalSystem).
inline QString ownSidText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD length = 0;
    QString out;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length))
        out = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return out;
}

} // namespace kavro
