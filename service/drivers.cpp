#include "drivers.h"

#include "sim_driver.h"
#include "wg_driver.h"

namespace kavro {

const std::vector<DriverEntry>& driverEntries() {
    static const std::vector<DriverEntry> entries{WgDriver::entry(), SimDriver::entry()};
    return entries;
}

const DriverEntry* findDriver(const QString& name) {
    for (const DriverEntry& e : driverEntries()) {
        if (name.isEmpty() ? e.available() : e.name == name)
            return &e;
    }
    return nullptr;
}

} // namespace kavro
