#pragma once

// Windows secret store: the UTF-8 JSON text sealed with DPAPI under the current user. Plain
// C++ and Win32 so it builds and is tested without Qt.
#include <string>

namespace kavro {

class Dpapi {
public:
    // Both throw std::runtime_error("DPAPI protect failed" / "DPAPI unprotect failed").
    static std::string protect(const std::string& bytes);
    static std::string unprotect(const std::string& bytes);
};

class DpapiStore {
public:
    explicit DpapiStore(std::wstring file) : _file(std::move(file)) {}

    // The stored JSON object's text; "{}" when there is nothing readable.
    std::string read() const;
    // Replaces the stored object (its JSON text); failures throw std::runtime_error.
    void write(const std::string& jsonObjectText) const;

private:
    std::wstring _file;
};

} // namespace kavro
