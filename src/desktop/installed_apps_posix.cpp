// Installed programs on Linux: the desktop entries of the XDG application folders, their
// programs resolved through PATH and their icons from the hicolor theme or the entry's path.

#include "desktop/installed_apps.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace kavro {

namespace fs = std::filesystem;

namespace {

// One parsed desktop file. Keys keep their language suffix, as in Name[ru], and localizedName
// relies on the map's sorted order.
struct Entry {
    std::map<std::string, std::string> keys; // of the [Desktop Entry] group
};

// The carriage return goes too, so files with Windows line ends read the same.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The escapes a desktop entry's string values may hold.
std::string unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end stays. Before a character without a meaning of its own it is
        // dropped, so "\;" gives ";".
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// A file that cannot be opened gives an Entry without keys, which the scan drops for lacking its
// Type.
Entry readEntry(const fs::path& file) {
    Entry entry;
    std::ifstream in(file);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Any other group header turns collecting off, so the Name and Exec of an action group
            // do not mix with the entry's own.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inGroup || eq == std::string::npos)
            continue;
        // The split is at the first '=', so an Exec value may hold more of them. emplace keeps the
        // first value of a repeated key.
        entry.keys.emplace(trim(line.substr(0, eq)), unescape(trim(line.substr(eq + 1))));
    }
    return entry;
}

std::string value(const Entry& e, const std::string& key) {
    auto it = e.keys.find(key);
    return it == e.keys.end() ? std::string() : it->second;
}

bool isTrue(const Entry& e, const std::string& key) {
    return value(e, key) == "true";
}

// The entry's name in the language when it has one (Name[ru], else a Name[ru_XX]).
std::string localizedName(const Entry& e, const std::string& language) {
    if (!language.empty()) {
        std::string exact = value(e, "Name[" + language + "]");
        if (!exact.empty())
            return exact;
        // Keys with this prefix lie in a row in the sorted map and lower_bound finds the first.
        // For "pt", Name[pt_BR] is tried before Name[pt_PT]; empty names are passed over.
        const std::string prefix = "Name[" + language + "_";
        for (auto it = e.keys.lower_bound(prefix);
             it != e.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (!it->second.empty())
                return it->second;
    }
    return value(e, "Name");
}

// The words of an Exec line, with double-quoted words unquoted.
std::vector<std::string> execWords(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    // `any` marks a word that had quotes, so "" yields an empty word instead of vanishing. Quotes
    // may open inside a word: a"b c" becomes the one word ab c.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            // Inside quotes a backslash passes the next character through, so an escaped quote
            // does not end the word.
            if (c == '\\' && i + 1 < exec.size())
                word += exec[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !word.empty())
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it; a quote left open ends here too.
    if (any || !word.empty())
        words.push_back(word);
    return words;
}

// The error code keeps a failed lookup from throwing. The file type is checked as well, because
// access with X_OK also accepts folders.
bool isExecutableFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The executable an Exec line starts: an absolute path as it stands, a bare name through PATH.
// "env VAR=value program" names the program after the assignments.
std::string resolveProgram(const std::string& exec, const std::string& pathEnv) {
    const std::vector<std::string> words = execWords(exec);
    std::size_t i = 0;
    // For "env LANG=C app --new", i ends at 2 and the program is "app".
    if (i < words.size() && words[i] == "env") {
        ++i;
        while (i < words.size() && words[i].find('=') != std::string::npos)
            ++i;
    }
    if (i >= words.size() || words[i].empty())
        return {};
    const std::string& program = words[i];
    // A slash rules out the PATH search. A relative path such as "bin/app" has no known base here
    // and gives an empty result.
    if (program.find('/') != std::string::npos)
        return program[0] == '/' && isExecutableFile(program) ? program : std::string();
    std::size_t start = 0;
    while (start <= pathEnv.size()) {
        // When no colon is left, npos is cut to the text's size, so the last folder is still
        // tried; start then passes the size and ends the loop.
        const std::size_t colon = std::min(pathEnv.find(':', start), pathEnv.size());
        const std::string dir = pathEnv.substr(start, colon - start);
        // Empty and relative folders would make the result depend on the current directory.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir;
            candidate += '/';
            candidate += program;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = colon + 1;
    }
    return {};
}

// Icon files by name: hicolor theme sizes (0 = scalable) and the pixmaps folders (-1).
class IconIndex {
public:
    // The folders are listed once here, so finding the files for an entry's icon is only a map
    // lookup. A folder that cannot be opened adds nothing.
    explicit IconIndex(const std::vector<std::string>& bases) {
        for (const std::string& base : bases) {
            const fs::path theme = fs::path(base) / "icons" / "hicolor";
            std::error_code ec;
            for (const auto& sizeDir : fs::directory_iterator(theme, ec)) {
                const std::string dirName = sizeDir.path().filename().string();
                // atoi reads the leading number, so "48x48" gives 48. A name without one gives 0
                // and is dropped below, unless it is "scalable".
                const int size = dirName == "scalable" ? 0 : std::atoi(dirName.c_str());
                if (size < 0 || (size == 0 && dirName != "scalable"))
                    continue;
                add(sizeDir.path() / "apps", size);
            }
            add(fs::path(base) / "pixmaps", -1);
        }
    }

    // Candidates in the order worth trying for a wanted size: the smallest at least that big,
    // then the larger of the smaller ones, then scalable, then the pixmaps.
    std::vector<std::string> candidates(const std::string& name, int wanted) const {
        auto it = _files.find(name);
        if (it == _files.end())
            return {};
        std::vector<std::pair<int, std::string>> files = it->second;
        // Lower is better. With 48 wanted, size 48 ranks 0, 64 ranks 16, 32 ranks 1016, scalable
        // 3000 and the pixmaps 4000.
        auto rank = [wanted](int size) {
            if (size >= wanted)
                return size - wanted;
            if (size > 0)
                return 1000 + wanted - size;
            return size == 0 ? 3000 : 4000;
        };
        // Stable, so files of equal rank keep the order in which their base folders were given.
        std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
            return rank(a.first) < rank(b.first);
        });
        std::vector<std::string> out;
        out.reserve(files.size());
        for (auto& f : files)
            out.push_back(f.second);
        return out;
    }

private:
    void add(const fs::path& dir, int size) {
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(dir, ec)) {
            const fs::path& p = file.path();
            const std::string ext = p.extension().string();
            if (ext != ".png" && ext != ".xpm" && ext != ".svg")
                continue;
            // Keyed by stem, so app.png and app.svg share one list, and "org.app.Name.png" is
            // found as "org.app.Name".
            _files[p.stem().string()].emplace_back(size, p.string());
        }
    }

    std::map<std::string, std::vector<std::pair<int, std::string>>> _files;
};

IconPixels pixelsOf(const QImage& image) {
    IconPixels icon;
    // On a little-endian machine an ARGB32 pixel lies in memory as B, G, R, A with straight alpha,
    // the form IconPixels holds.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    icon.width = argb.width();
    icon.height = argb.height();
    icon.bgra.resize(std::size_t(icon.width) * icon.height * 4);
    for (int y = 0; y < icon.height; ++y)
        std::memcpy(icon.bgra.data() + std::size_t(y) * icon.width * 4, argb.constScanLine(y),
                    std::size_t(icon.width) * 4);
    return icon;
}

// An image file scaled down to fit `size`; empty when it cannot be read.
IconPixels renderIcon(const std::string& file, int size) {
    // The format named by a known suffix, and no guessing: to guess, Qt loads every image plugin
    // it has to ask each whether it reads the file, and keeps them all loaded.
    QByteArray format;
    for (const char* known : {"png", "xpm", "svg"})
        if (file.size() > 4 && file.compare(file.size() - 3, 3, known) == 0 &&
            file[file.size() - 4] == '.')
            format = known;
    QImageReader reader(QString::fromStdString(file), format);
    // Detection by content stays on only for a file without one of the three suffixes, which an
    // absolute Icon path may name.
    reader.setAutoDetectImageFormat(format.isEmpty());
    QSize natural = reader.size();
    // Only larger pictures are scaled, keeping their shape: 256 × 128 with a size of 48 is read as
    // 48 × 24.
    if (natural.isValid() && (natural.width() > size || natural.height() > size))
        reader.setScaledSize(natural.scaled(size, size, Qt::KeepAspectRatio));
    else if (!natural.isValid())
        reader.setScaledSize(QSize(size, size)); // scalable pictures have no size of their own
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // The limit is enforced once more on the decoded image, whatever the reader made of the
    // requested size.
    if (image.width() > size || image.height() > size)
        image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixelsOf(image);
}

IconPixels entryIcon(const std::string& icon, const IconIndex& index, int size) {
    if (icon.empty())
        return {};
    if (icon[0] == '/')
        return renderIcon(icon, size);
    std::string name = icon;
    // The index is keyed without suffixes, so one written in the entry is cut. Only these three
    // are, so the last part of "org.app.Name" survives.
    for (const char* ext : {".png", ".xpm", ".svg"})
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0)
            name.resize(name.size() - 4);
    // The first file that decodes wins; an unreadable one passes the turn to the next candidate.
    for (const std::string& file : index.candidates(name, size)) {
        IconPixels pixels = renderIcon(file, size);
        if (!pixels.empty())
            return pixels;
    }
    return {};
}

// A null text, which getenv returns for an unset variable, gives no parts. Empty parts are
// dropped: "a::b" gives a and b.
std::vector<std::string> splitColons(const char* text) {
    std::vector<std::string> out;
    std::string s = text ? text : "";
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t colon = std::min(s.find(':', start), s.size());
        if (colon > start)
            out.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    return out;
}

QString lowered(const std::string& s) {
    return QString::fromStdString(s).toLower();
}

// Each lowered name is made once and carried beside its app instead of being rebuilt in each
// comparison. Equal names stay in scan order.
void sortByName(std::vector<FoundApp>& apps) {
    std::vector<std::pair<QString, FoundApp>> keyed;
    keyed.reserve(apps.size());
    for (FoundApp& app : apps)
        keyed.emplace_back(lowered(app.name), std::move(app));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    apps.clear();
    for (auto& k : keyed)
        apps.push_back(std::move(k.second));
}

} // namespace

XdgScan XdgScan::fromEnvironment(const std::string& language) {
    XdgScan where;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is ignored. With no usable HOME either, dataHome stays empty and
    // scanDesktopEntries leaves it out.
    if (dataHome && *dataHome == '/')
        where.dataHome = dataHome;
    else if (home && *home)
        where.dataHome = std::string(home) + "/.local/share";
    where.dataDirs = splitColons(std::getenv("XDG_DATA_DIRS"));
    if (where.dataDirs.empty())
        where.dataDirs = {"/usr/local/share", "/usr/share"};
    const char* path = std::getenv("PATH");
    where.path = path ? path : "";
    where.language = language;
    return where;
}

std::vector<FoundApp> scanDesktopEntries(const XdgScan& where) {
    std::vector<std::string> bases;
    // The user's folder goes first, because both sets below and icons of equal rank favour what
    // comes earlier.
    if (!where.dataHome.empty())
        bases.push_back(where.dataHome);
    bases.insert(bases.end(), where.dataDirs.begin(), where.dataDirs.end());
    const IconIndex icons(bases);
    // At most 256 a side, so one icon takes no more than 256 KiB of pixels.
    const int iconSize = std::clamp(where.iconSize, 1, 256);

    std::set<std::string> seenIds;  // a user's entry hides the system one of the same id
    std::set<QString> seenPrograms; // the first entry of a program wins
    std::vector<FoundApp> apps;
    for (const std::string& base : bases) {
        const fs::path root = fs::path(base) / "applications";
        std::error_code ec;
        // Collected and sorted before reading: directory order is unspecified, and it would
        // otherwise decide which entry of a program wins.
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().extension() == ".desktop")
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::string id = fs::relative(file, root, ec).string();
            // The id is the path below the applications folder joined with dashes:
            // "kde/app.desktop" becomes "kde-app.desktop".
            std::replace(id.begin(), id.end(), '/', '-');
            // The id is recorded before the entry is judged, so a user's copy marked Hidden or
            // NoDisplay also takes the system's entry off the list.
            if (!seenIds.insert(id).second)
                continue;
            const Entry entry = readEntry(file);
            if (value(entry, "Type") != "Application" || isTrue(entry, "NoDisplay") ||
                isTrue(entry, "Hidden"))
                continue;
            const std::string name = localizedName(entry, where.language);
            const std::string program = resolveProgram(value(entry, "Exec"), where.path);
            if (name.empty() || program.empty() || skipApp(program) || skipApp(name))
                continue;
            // Recorded only after the filters above, so a rejected entry does not block a later
            // one for the same program.
            if (!seenPrograms.insert(lowered(program)).second)
                continue;
            // The icon is decoded last, so no dropped entry costs that work.
            apps.push_back({program, name, entryIcon(value(entry, "Icon"), icons, iconSize)});
        }
    }
    sortByName(apps);
    return apps;
}

std::vector<FoundApp> scanInstalledApps(const std::string& language) {
    return scanDesktopEntries(XdgScan::fromEnvironment(language));
}

FoundApp describeExecutable(const std::string& path) {
    // A program has no icon of its own here: the theme's icon of its name, when there is one.
    const XdgScan where = XdgScan::fromEnvironment("");
    std::vector<std::string> bases{where.dataHome};
    bases.insert(bases.end(), where.dataDirs.begin(), where.dataDirs.end());
    const std::string label = exeLabel(path);
    // The label keeps its letter case while the icon is looked up in lower case: "/opt/foo/Foo" is
    // labelled "Foo" and gets the icon "foo".
    return {path, label, entryIcon(lowered(label).toStdString(), IconIndex(bases), where.iconSize)};
}

} // namespace kavro
