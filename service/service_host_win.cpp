#include "service_host.h"

#include <winsock2.h>

#include <QCoreApplication>
#include <QDir>

namespace kavro {

namespace {

BOOL WINAPI onConsoleEvent(DWORD) {
    // Runs on a thread of its own: the quit is posted to the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return TRUE;
}

} // namespace

QString defaultServiceAddress() {
    return QStringLiteral("\\\\.\\pipe\\kavrovpn");
}

QString defaultStateDir() {
    const QString data = qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData"));
    return QDir::fromNativeSeparators(data) + QStringLiteral("/KavroVPN/test-service");
}

void prepareProcess(QCoreApplication&) {
    // Name lookups for sites and pings go through Winsock.
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    // Ctrl+C, Ctrl+Break and the console closing end the event loop.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Handles are not bounded per process the way descriptors are: the connection limit stands.
void fitConnectionLimit(Limits&, bool) {}

} // namespace kavro
