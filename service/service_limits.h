#pragma once

#include "account_id.h"
#include <QObject>
#include <QPointer>
#include <cstddef>
#include <cstdint>

namespace kavro {

// Who sent a request: the peer's credentials as the kernel reports them for the socket.
struct Caller {
    AccountId uid = 0;
    std::int64_t pid = 0;
    // The person behind the uid: the kernel's login uid, which a process inherits and cannot
    // shed (so it stays the same across the subordinate uids of a user namespace); the uid
    // itself for processes started outside any login.
    AccountId login = 0;
    // The connection the request came on; null once the client has gone, so work done for
    // it later can be skipped.
    QPointer<QObject> connection;
    bool isRoot() const { return uid == 0; }
};

// Every bound the service keeps against a client that misbehaves. The defaults are the
// shipped values; tests shrink the time limits through flags so they need not wait.
struct Limits {
    // The largest legal import (a 256 KiB file) stays below this after JSON escaping.
    std::size_t maxLine = 2 * 1024 * 1024;
    int maxDepth = 16; // nesting of a request's JSON
    // Replies and events queued for a client that does not read.
    std::int64_t maxUnsent = 4 * 1024 * 1024;
    int maxInFlight = 4; // requests answered later (ping, explain) per connection
    int maxConnections = 512;
    int maxConnectionsPerUid = 32;
    // One login across all the uids it may act as; and room only root may use, so whatever
    // the others hold, root's tools and the administrator still get in.
    int maxConnectionsPerLogin = 64;
    int connectionsForRoot = 16;
    // A client must send a whole request this soon after connecting, and finish any line it
    // has begun this soon.
    int idleMs = 10000;
    int maxConfigsPerUid = 100;
    int maxPendingKeys = 8; // keys made by genkey and not yet used by a configuration
    int maxPingIds = 256;
    int maxNameLength = 64;
    int maxDnsEntries = 8;
    std::size_t maxConfigText = 256 * 1024;
    // All configuration texts of one account together: keeps every rewrite of the store short.
    std::size_t maxStoredPerUid = 2 * 1024 * 1024;
    // The same across every uid of one login, and across all accounts but root's: the store
    // stays far below what a start would refuse to read.
    std::size_t maxStoredPerLogin = 8 * 1024 * 1024;
    std::size_t maxStoredTotal = 64 * 1024 * 1024;
};

} // namespace kavro

class QCommandLineParser;

namespace kavro {

// The flags that change the limits (time limits for tests, connection counts for machines
// with many users) and the test-hook switch.
void addLimitOptions(QCommandLineParser& parser);
// Also fits the connection limit to the process's bound on descriptors (see fitConnectionLimit).
Limits limitsFromOptions(const QCommandLineParser& parser);
// The option's value, `fallback` when it is not given; ends the program when it is not a
// positive number.
int positiveOption(const QCommandLineParser& parser, const char* name, int fallback);

} // namespace kavro
