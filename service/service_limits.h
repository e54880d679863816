#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kavro {

// Who sent a request: the peer's credentials as the kernel reports them for the socket.
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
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
};

} // namespace kavro

class QCommandLineParser;

namespace kavro {

// The flags that change the limits (time limits for tests, connection counts for machines
// with many users) and the test-hook switch.
void addLimitOptions(QCommandLineParser& parser);
// Also raises the soft descriptor limit to the hard one and, unless the connection limit was
// given, keeps it well inside whatever that gives, so accept does not run out of descriptors.
Limits limitsFromOptions(const QCommandLineParser& parser);

} // namespace kavro
