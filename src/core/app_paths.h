#pragma once

#include <QString>

namespace kavro {

// Where the app keeps its per-user files.
class AppPaths {
public:
    // Chooses and creates the data folder; throws std::runtime_error when it cannot be created.
    static void init();
    // Same, under a given base folder instead of the platform's (tests).
    static void initAt(const QString& base);

    static QString dataDir();
    static QString logsDir(); // created when missing
    static QString settingsFile();
    static QString secretsFile();

    static QString _ensure(const QString& path);

private:
    static QString _dataDir;
};

} // namespace kavro
