#pragma once

#include "driver.h"

#include <QCommandLineParser>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kavro {

class Background;

// One kind of tunnel the service can drive. Each driver describes itself in its own file; the
// list in drivers.cpp is the only place that names them all.
struct DriverEntry {
    QString name;
    // Declares the driver's own command-line options.
    std::function<void(QCommandLineParser&)> addOptions;
    // Whether it can run on this machine.
    std::function<bool()> available;
    // Builds it from the parsed command line; `statsMs` is the statistics interval.
    std::function<std::unique_ptr<TunnelDriver>(Background&, const QCommandLineParser&,
                                                int statsMs)>
        create;
};

// Every driver, the preferred first.
const std::vector<DriverEntry>& driverEntries();
// The named driver, or the first one available here when `name` is empty; nothing when there
// is no such driver.
const DriverEntry* findDriver(const QString& name);

} // namespace kavro
