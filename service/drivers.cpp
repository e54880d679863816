#include "drivers.h"

#include "sim_driver.h"
#ifndef _WIN32
#include "wg_driver.h"
#endif

namespace kavro {

const std::vector<DriverEntry>& driverEntries() {
    // On Windows the real tunnels are another program's: the service there is for tests and demos.
    static const std::vector<DriverEntry> entries{
#ifndef _WIN32
        WgDriver::entry(),
#endif
        SimDriver::entry()};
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
