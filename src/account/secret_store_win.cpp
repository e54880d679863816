#include "account/dpapi_store.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>
#include <vector>
#include <windows.h>

namespace kavro {

namespace {

struct DataBlob {
    DWORD cbData;
    BYTE* pbData;
};

using CryptFn = BOOL(WINAPI*)(DataBlob*, LPCWSTR, DataBlob*, PVOID, PVOID, DWORD, DataBlob*);
using CryptUnFn = BOOL(WINAPI*)(DataBlob*, LPWSTR*, DataBlob*, PVOID, PVOID, DWORD, DataBlob*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

constexpr DWORD kUiForbidden = 0x1; // CRYPTPROTECT_UI_FORBIDDEN

FARPROC lookup(const wchar_t* dll, const char* name) {
    HMODULE module = LoadLibraryW(dll);
    FARPROC fn = module ? GetProcAddress(module, name) : nullptr;
    if (!fn)
        throw std::runtime_error(std::string("DPAPI entry point missing: ") + name);
    return fn;
}

// Looked up on first use and kept for the life of the process.
CryptFn protectFn() {
    static CryptFn fn = reinterpret_cast<CryptFn>(
        reinterpret_cast<void*>(lookup(L"crypt32.dll", "CryptProtectData")));
    return fn;
}
CryptUnFn unprotectFn() {
    static CryptUnFn fn = reinterpret_cast<CryptUnFn>(
        reinterpret_cast<void*>(lookup(L"crypt32.dll", "CryptUnprotectData")));
    return fn;
}
LocalFreeFn localFreeFn() {
    static LocalFreeFn fn = reinterpret_cast<LocalFreeFn>(
        reinterpret_cast<void*>(lookup(L"kernel32.dll", "LocalFree")));
    return fn;
}

std::string transform(const std::string& input, bool protect) {
    // At least one byte, so that an empty input still has a valid pointer.
    std::vector<BYTE> buffer(input.size() ? input.size() : 1, 0);
    std::memcpy(buffer.data(), input.data(), input.size());
    DataBlob in{DWORD(input.size()), buffer.data()};
    DataBlob out{0, nullptr};
    BOOL ok = protect ? protectFn()(&in, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &out)
                      : unprotectFn()(&in, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &out);
    if (!ok)
        throw std::runtime_error(protect ? "DPAPI protect failed" : "DPAPI unprotect failed");
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(buffer.data(), buffer.size());
    if (!protect && out.pbData)
        SecureZeroMemory(out.pbData, out.cbData);
    localFreeFn()(out.pbData);
    return result;
}

std::runtime_error fileError(const char* what) {
    return std::runtime_error(std::string(what) + " (error " + std::to_string(GetLastError()) +
                              ")");
}

} // namespace

std::string Dpapi::protect(const std::string& bytes) {
    return transform(bytes, true);
}

std::string Dpapi::unprotect(const std::string& bytes) {
    return transform(bytes, false);
}

std::string DpapiStore::read() const {
    HANDLE file = CreateFileW(_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "{}";
    std::string sealed;
    char chunk[4096];
    DWORD got = 0;
    bool readOk = true;
    while ((readOk = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0)
        sealed.append(chunk, got);
    CloseHandle(file);
    if (!readOk)
        return "{}";
    try {
        std::string plain = Dpapi::unprotect(sealed);
        auto value = nlohmann::ordered_json::parse(plain, nullptr, false);
        SecureZeroMemory(plain.data(), plain.size());
        if (!value.is_object())
            return "{}";
        return value.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

void DpapiStore::write(const std::string& jsonObjectText) const {
    std::string sealed = Dpapi::protect(jsonObjectText);
    std::wstring tmp = _file + L".tmp";
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw fileError("cannot create the temporary secrets file");
    DWORD written = 0;
    bool ok = WriteFile(file, sealed.data(), DWORD(sealed.size()), &written, nullptr) &&
              written == sealed.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok)
        throw fileError("cannot write the temporary secrets file");
    if (!MoveFileExW(tmp.c_str(), _file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw fileError("cannot replace the secrets file");
}

} // namespace kavro
