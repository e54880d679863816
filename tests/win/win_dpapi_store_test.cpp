/*
 * Checks the DPAPI wrapper and the file store with real files in the temporary folder. The store
 * tests switch between the store's own calls and raw reads and writes of its file, to see or
 * damage what is on disk. Wherever the content is missing or unusable, they expect the store to
 * read as "{}".
 */
#include "account/dpapi_store.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <windows.h>

using kavro::Dpapi;
using kavro::DpapiStore;

namespace {

// Deletes leftovers of an earlier run, as the tests do not clean up after themselves.
std::wstring tempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + name;
    DeleteFileW(path.c_str());
    DeleteFileW((path + L".tmp").c_str());
    return path;
}

std::string slurp(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::wstring& path, const std::string& data) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << data;
}

} // namespace

TEST(Dpapi, EmptyInputStillGivesABlob) {
    std::string sealed = Dpapi::protect("");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(Dpapi::unprotect(sealed), "");
}

TEST(DpapiStore, RoundTripNothingInTheClear) {
    std::wstring file = tempFile(L"kavro_dpapi_rt.bin");
    DpapiStore store(file);
    EXPECT_EQ(store.read(), "{}");
    std::string text = R"({"vpn_token":"tok-123","vpn_device_remote_ids":["a","b"]})";
    store.write(text);
    EXPECT_EQ(store.read(), text);
    EXPECT_EQ(slurp(file).find("tok-123"), std::string::npos);
    EXPECT_EQ(GetFileAttributesW((file + L".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    store.write("{}");
    EXPECT_EQ(store.read(), "{}");
}

TEST(DpapiStore, DamagedOrForeignFilesReadEmpty) {
    std::wstring file = tempFile(L"kavro_dpapi_bad.bin");
    DpapiStore store(file);
    store.write(R"({"vpn_token":"t"})");
    std::string sealed = slurp(file);
    // Flips one bit in the middle and keeps the length, so only the content can give the damage
    // away.
    sealed[sealed.size() / 2] ^= 0x20;
    spit(file, sealed);
    EXPECT_EQ(store.read(), "{}");
    spit(file, R"({"vpn_token":"plain"})");
    EXPECT_EQ(store.read(), "{}");
    // Unsealing succeeds here; the store must reject the text itself, a JSON array instead of an
    // object.
    spit(file, Dpapi::protect("[1,2]"));
    EXPECT_EQ(store.read(), "{}");
}

TEST(DpapiStore, WriteReplacesAStaleTemporaryFile) {
    std::wstring file = tempFile(L"kavro_dpapi_tmp.bin");
    DpapiStore store(file);
    store.write(R"({"vpn_token":"old"})");
    // A crash between writing and renaming leaves a temporary file and the old store.
    spit(file + L".tmp", "half-written");
    EXPECT_EQ(store.read(), R"({"vpn_token":"old"})");
    // The leftover temporary file must neither block this write nor survive it.
    store.write(R"({"vpn_token":"new"})");
    EXPECT_EQ(store.read(), R"({"vpn_token":"new"})");
    EXPECT_EQ(GetFileAttributesW((file + L".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
}
