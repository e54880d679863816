#pragma once

#include "support/coro.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

// The Tunnel screen's world for tests: the real kavrovpn-service behind the VpnController
// instance, and a tree of desktop entries that the installed-apps scan reads.
namespace kavro::test {

using namespace std::chrono_literals;

struct TunnelRig {
    ServiceProcess service;
    PipeBackend backend;
    VpnController vpn;

    explicit TunnelRig(QStringList serviceArgs = {"--sim-step-ms", "100", "--stats-ms", "100"})
        : service(std::move(serviceArgs)), backend(service.target(), 5s, 200ms), vpn(&backend) {}
    ~TunnelRig() {
        QTest::qWait(200); // answers to a page already gone land before the backend goes
        VpnController::setInstance(nullptr);
    }
    // Starts the service (unless told not to) and installs the controller.
    bool start(bool withService = true) {
        if (withService && !service.start())
            return false;
        run(vpn.init());
        VpnController::setInstance(&vpn);
        return true;
    }
    RoutingSettings routing() { return run(backend.getRouting()); }
    void setRouting(const RoutingSettings& settings) { run(backend.setRouting(settings)); }
};

// An executable file (a shell script) at `path`.
inline void makeProgram(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
}

// A square PNG icon of one colour.
inline void makeIcon(const QString& path, int size, QColor colour) {
    QDir().mkpath(QFileInfo(path).path());
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    image.save(path, "PNG");
}

} // namespace kavro::test
