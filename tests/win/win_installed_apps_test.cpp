/*
 * Builds small Start menus, shortcuts, programs and icons on disk, then checks what the app
 * scanner, link resolver and icon reader make of them. Programs are copies of one fixture
 * executable, into which makeProgram can write an icon built pixel by pixel by iconImage, so the
 * expected colours and alpha are known exactly. Shortcuts come from the shell itself and need COM,
 * which the InstalledApps fixture starts for each test along with an empty folder. The last test
 * checks plain text rules and needs neither.
 */
#include "core/utf16_win.h"
#include "desktop/installed_apps.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kavro;
namespace fs = std::filesystem;

namespace {

#pragma pack(push, 2)
// The resource format has no padding: this entry is 4 + 4 + 4 + 2 = 14 bytes. Default alignment
// would round it up to 16 and move it from offset 6 to 8 in GroupDir.
struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
struct GroupDir {
    WORD reserved, type, count;
    GroupEntry entry;
};
#pragma pack(pop)

using Colour = std::function<std::uint32_t(int x, int y)>; // 0xAARRGGBB
using Clear = std::function<bool(int x, int y)>;           // mask bit: transparent

// An icon image as a resource stores it: header, colour rows and mask rows, bottom-up.
std::vector<BYTE> iconImage(int size, int bitCount, const Colour& colour, const Clear& clear) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = size;
    // An icon's height counts colour and mask rows together, so a 32-pixel icon states 64.
    header.biHeight = size * 2;
    header.biPlanes = 1;
    header.biBitCount = WORD(bitCount);
    header.biCompression = BI_RGB;
    std::vector<BYTE> out(reinterpret_cast<BYTE*>(&header),
                          reinterpret_cast<BYTE*>(&header) + sizeof(header));
    // Rows are padded to 4 bytes. For size 32, a 24-bit colour row takes 96 bytes, a 32-bit one
    // 128 and a mask row 4.
    const int colourRow = ((size * bitCount + 31) / 32) * 4;
    const int maskRow = ((size + 31) / 32) * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::vector<BYTE> row(colourRow, 0);
        for (int x = 0; x < size; ++x) {
            const std::uint32_t c = colour(x, y);
            // Bytes go blue, green, red, then alpha. At 24 bits there is no fourth byte and the
            // alpha of the colour is dropped.
            BYTE* px = row.data() + x * (bitCount / 8);
            px[0] = BYTE(c), px[1] = BYTE(c >> 8), px[2] = BYTE(c >> 16);
            if (bitCount == 32)
                px[3] = BYTE(c >> 24);
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = size - 1; y >= 0; --y) {
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
        std::vector<BYTE> row(maskRow, 0);
        for (int x = 0; x < size; ++x)
            if (clear(x, y))
                row[x / 8] |= BYTE(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::string utf8(const std::wstring& s) {
    return narrow(s.c_str(), int(s.size()));
}

// The folder of this test executable; makeProgram expects the fixture program beside it.
std::wstring here() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n)).parent_path().wstring();
}

// A copy of the small fixture program at `path`, with the icon given when there is one.
void makeProgram(const fs::path& path, const std::vector<BYTE>& icon = {}, int size = 32,
                 int bitCount = 32) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(CopyFileW((here() + L"\\win_icon_fixture.exe").c_str(), path.c_str(), FALSE));
    if (icon.empty())
        return;
    // FALSE keeps the resources the file already has. The changes reach the file only when
    // EndUpdateResourceW is called, also with FALSE.
    HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    // Resource types 3 and 14: an icon image and the group that lists it.
    const WORD lang = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    ASSERT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1), lang,
                                const_cast<BYTE*>(icon.data()), DWORD(icon.size())));
    // One icon (type 1, count 1). The final 1 is the id of the image stored above; if the two
    // differ, the group points at nothing.
    GroupDir dir{0, 1, 1, {BYTE(size), BYTE(size), 0, 0, 1, WORD(bitCount), DWORD(icon.size()), 1}};
    ASSERT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1), lang, &dir,
                                sizeof(dir)));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
}

void makeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
}

// A real shortcut, saved by the shell's own link object.
void makeLink(const fs::path& shortcut, const fs::path& target) {
    fs::create_directories(shortcut.parent_path());
    // COM must be running on this thread, so only tests of the InstalledApps fixture can call this
    // helper.
    IShellLinkW* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkW, reinterpret_cast<void**>(&link))));
    link->SetPath(target.c_str());
    // Saving goes through a second interface of the same object; each of the two references is
    // released.
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    EXPECT_TRUE(SUCCEEDED(file->Save(shortcut.c_str(), TRUE)));
    file->Release();
    link->Release();
}

// Alpha is the fourth byte of a pixel, with rows from the top: (3, 5) in a 32-wide icon is (5 * 32
// + 3) * 4 + 3 = 655.
std::uint8_t alphaAt(const IconPixels& icon, int x, int y) {
    return icon.bgra[(std::size_t(y) * icon.width + x) * 4 + 3];
}

// Starts COM and gives each test an empty folder. The process id in its name keeps parallel runs
// apart; tests in one process reuse it in turn.
class InstalledApps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        _dir = fs::path(temp) / (L"kavro-apps-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(_dir);
        // The shell gives each program its own icon once .exe files are known as programs.
        const wchar_t exefile[] = L"exefile";
        RegSetKeyValueW(HKEY_CLASSES_ROOT, L".exe", nullptr, REG_SZ, exefile, sizeof(exefile));
    }
    void TearDown() override {
        // The error code overload does not throw, so a file that is still locked cannot turn the
        // clean-up into a failure.
        std::error_code ec;
        fs::remove_all(_dir, ec);
        CoUninitialize();
    }
    fs::path _dir;
};

} // namespace

// Ten shortcuts give three apps. The links to the uninstaller, the setup program, the Help folder,
// the text file, the installer folder and the deleted program are left out, and "My editor"
// repeats a program already found.
TEST_F(InstalledApps, ScansBothRootsFirstShortcutWins) {
    const fs::path all = _dir / L"all", mine = _dir / L"mine", programs = _dir / L"Programs";
    makeProgram(programs / L"Editor" / L"editor.exe");
    makeProgram(programs / L"Editor" / L"unins000.exe");
    makeProgram(programs / L"Editor" / L"Setup.exe");
    makeProgram(programs / L"Editor" / L"Help" / L"viewer.exe");
    makeProgram(programs / L"Zeta" / L"zeta.exe");
    makeProgram(programs / L"Installer Tools" / L"tool.exe");
    makeProgram(programs / L"alpha.exe");
    makeProgram(programs / L"gone.exe");
    makeFile(programs / L"Editor" / L"manual.txt");

    makeLink(all / L"Editor.lnk", programs / L"Editor" / L"editor.exe");
    makeLink(all / L"Uninstall Editor.lnk", programs / L"Editor" / L"unins000.exe");
    makeLink(all / L"Editor Setup.lnk", programs / L"Editor" / L"Setup.exe");
    makeLink(all / L"Editor Viewer.lnk", programs / L"Editor" / L"Help" / L"viewer.exe");
    makeLink(all / L"Editor Manual.lnk", programs / L"Editor" / L"manual.txt");
    // Upper-case extension in a subfolder: the scan has to go down into folders and ignore the
    // extension's letter case.
    makeLink(all / L"Tools" / L"Zeta.LNK", programs / L"Zeta" / L"zeta.exe");
    makeLink(all / L"Tool.lnk", programs / L"Installer Tools" / L"tool.exe");
    makeLink(all / L"Gone.lnk", programs / L"gone.exe");
    // Deleted only after its shortcut is saved, which leaves a valid link to a program that no
    // longer exists.
    fs::remove(programs / L"gone.exe");
    // The user's own shortcut to the same program, in other letter case: the first one wins.
    std::wstring upper = (programs / L"Editor" / L"EDITOR.EXE").wstring();
    makeLink(mine / L"My editor.lnk", upper);
    makeLink(mine / L"alpha.lnk", programs / L"alpha.exe");

    // The missing root stands in the middle to show that the scan goes on to the roots after it.
    const std::vector<FoundApp> apps =
        scanStartMenu({all.wstring(), (_dir / L"no such root").wstring(), mine.wstring()});
    std::vector<std::string> names;
    for (const FoundApp& app : apps)
        names.push_back(app.name);
    // The order ignores letter case, as plain byte order would put "Editor" before "alpha". It is
    // not the order of discovery either: alpha comes from the last root.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Editor", "Zeta"}));
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(fs::path(apps[1].path), programs / L"Editor" / L"editor.exe");
    EXPECT_EQ(fs::path(apps[2].path), programs / L"Zeta" / L"zeta.exe");
}

TEST_F(InstalledApps, ResolvesShortcutsOrNothing) {
    makeProgram(_dir / L"p.exe");
    makeLink(_dir / L"p.lnk", _dir / L"p.exe");
    // An empty file with the right extension, so resolving fails on the content and not on the
    // name.
    makeFile(_dir / L"not a link.lnk");
    EXPECT_EQ(fs::path(resolveLink((_dir / L"p.lnk").wstring())), _dir / L"p.exe");
    EXPECT_EQ(resolveLink((_dir / L"not a link.lnk").wstring()), L"");
    EXPECT_EQ(resolveLink((_dir / L"missing.lnk").wstring()), L"");
}

// A program's own icon comes back with its size and pixels.
TEST_F(InstalledApps, IconOfAProgramWithAlpha) {
    // Each pixel encodes its position: blue is x * 8, green y * 8, red 0x40. The left half is
    // opaque, the right half has alpha 0x80. Pixel (3, 5) is 0xFF402818.
    const auto colour = [](int x, int y) {
        return std::uint32_t(x < 16 ? 0xFF000000 : 0x80000000) | 0x400000u | (y * 8) << 8 | x * 8;
    };
    makeProgram(_dir / L"Alpha.exe", iconImage(32, 32, colour, [](int, int) { return false; }));
    const IconPixels icon = fileIcon((_dir / L"Alpha.exe").wstring());
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.bgra.size(), 32u * 32 * 4);
    EXPECT_EQ(alphaAt(icon, 3, 5), 255);
    EXPECT_EQ(alphaAt(icon, 20, 5), 128);
    // Colours are read at an opaque pixel, where straight and premultiplied alpha give the same
    // bytes.
    const std::uint8_t* px = &icon.bgra[(5 * 32 + 3) * 4];
    EXPECT_EQ(px[0], 3 * 8);
    EXPECT_EQ(px[1], 5 * 8);
    EXPECT_EQ(px[2], 0x40);

    const FoundApp described = describeExecutable(utf8((_dir / L"Alpha.exe").wstring()));
    EXPECT_EQ(described.name, "Alpha");
    EXPECT_EQ(described.icon.width, 32);
}

// An icon without alpha takes it from its mask: opaque where the mask is black.
TEST_F(InstalledApps, IconWithoutAlphaUsesTheMask) {
    // The mask clears the right half, from x = 16. The bit count is passed twice because the group
    // entry must agree with the image.
    makeProgram(
        _dir / L"masked.exe",
        iconImage(
            32, 24, [](int, int) { return 0x00604020u; }, [](int x, int) { return x >= 16; }),
        32, 24);
    const IconPixels icon = fileIcon((_dir / L"masked.exe").wstring());
    ASSERT_EQ(icon.width, 32);
    EXPECT_EQ(alphaAt(icon, 2, 2), 255);
    EXPECT_EQ(alphaAt(icon, 30, 2), 0);
    EXPECT_EQ(icon.bgra[(2 * 32 + 2) * 4 + 0], 0x20);
    EXPECT_EQ(icon.bgra[(2 * 32 + 2) * 4 + 2], 0x60);
}

// The same rule on an icon handle made in memory, independent of the shell.
TEST_F(InstalledApps, IconHandleWithoutAlpha) {
    const int size = 16;
    // Taken literally, alpha 0 would make the whole icon invisible, so the expected opaque pixels
    // can only come from the mask.
    std::vector<std::uint32_t> colour(size * size, 0x00112233); // no alpha anywhere
    // CreateBitmap wants rows padded to 2 bytes, unlike the 4 of an icon resource: 16 pixels take
    // 2 bytes a row, 32 in all.
    std::vector<BYTE> mask(((size + 15) / 16) * 2 * size, 0);
    for (int y = 0; y < size; ++y)
        mask[y * 2] = 0xFF; // the left eight columns are clear
    HBITMAP colourBitmap = CreateBitmap(size, size, 1, 32, colour.data());
    HBITMAP maskBitmap = CreateBitmap(size, size, 1, 1, mask.data());
    // TRUE makes this an icon and not a cursor, so the two hotspot fields are ignored.
    ICONINFO parts{TRUE, 0, 0, maskBitmap, colourBitmap};
    HICON icon = CreateIconIndirect(&parts);
    ASSERT_NE(icon, nullptr);
    const IconPixels pixels = iconPixels(icon);
    // CreateIconIndirect copied both bitmaps, so they are still ours to delete besides the icon.
    DestroyIcon(icon);
    DeleteObject(colourBitmap);
    DeleteObject(maskBitmap);
    ASSERT_EQ(pixels.width, size);
    EXPECT_EQ(alphaAt(pixels, 0, 0), 0);
    EXPECT_EQ(alphaAt(pixels, 7, 9), 0);
    // Column 8 is the first one past the mask byte 0xFF, which covers columns 0 to 7.
    EXPECT_EQ(alphaAt(pixels, 8, 9), 255);
    EXPECT_EQ(pixels.bgra[(9 * size + 8) * 4], 0x33);
}

TEST_F(InstalledApps, ProgramWithoutIconIsStillDescribed) {
    // No icon is added, and the test asks only for name and path. The upper-case extension must
    // still be cut from the name.
    makeProgram(_dir / L"Plain.EXE");
    const FoundApp app = describeExecutable(utf8((_dir / L"Plain.EXE").wstring()));
    EXPECT_EQ(app.name, "Plain");
    EXPECT_EQ(fs::path(app.path), _dir / L"Plain.EXE");
}

TEST(InstalledAppsText, LabelsAndSkips) {
    EXPECT_EQ(exeLabel("C:\\A\\App.EXE"), "App");
    EXPECT_EQ(exeLabel("tool"), "tool");
    EXPECT_TRUE(skipApp("C:\\Program Files\\Foo\\unins000.exe"));
    EXPECT_TRUE(skipApp("C:\\Foo\\Updater.exe"));
    EXPECT_FALSE(skipApp("C:\\Foo\\foo.exe"));
}
