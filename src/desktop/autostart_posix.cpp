// Launch at sign-in on Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/KavroVPN.desktop.

#include "desktop/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro {

namespace {

std::string autostartDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/autostart";
}

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            fail("cannot create " + part);
    }
}

// An Exec argument in double quotes, escaped as the desktop entry format wants, so a path
// with spaces, quotes or '%' still names exactly that file.
std::string quotedExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // Reserved characters take a backslash of the quoting rule, which itself is doubled by
        // the string escape rule applied first.
        if (c == '\\')
            out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            out += std::string("\\\\") + c;
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out + "\"";
}

} // namespace

std::string autostartEntry(const std::string& exePath) {
    return "[Desktop Entry]\nType=Application\nName=KavroVPN\nExec=" + quotedExec(exePath) +
           " --tray\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

void setStartupEntry(bool enabled, const std::string& exePath) {
    const std::string dir = autostartDir();
    const std::string file = dir + "/KavroVPN.desktop";
    if (!enabled) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove " + file);
        return;
    }
    makeDirs(dir);
    // Written aside and renamed over, so a crash never leaves half an entry behind.
    const std::string tmp = file + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot write " + tmp);
    const std::string text = autostartEntry(exePath);
    const bool written =
        ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
        errno = written ? errno : writeErrno;
        ::unlink(tmp.c_str());
        fail("cannot write " + file);
    }
}

} // namespace kavro
