#include "net/browser.h"

#include <QString>
#include <windows.h>

#include <shellapi.h>

namespace kavro {

bool openInBrowser(const QByteArray& encodedUrl) {
    const std::wstring url = QString::fromUtf8(encodedUrl).toStdWString();
    // Values above 32 mean the default browser was started.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace kavro
