#pragma once

// The phases every tunnel driver goes through, as one table run against each driver: a case's
// commands from its starting point and the state events that must follow. "A" and "B" are
// working configurations, "F" one whose connection fails.

#include "service_harness.h"

#include <QMap>
#include <functional>

namespace kavro::test {

struct PhaseCase {
    const char* name;
    bool fromOn;          // starts with A on, else with the tunnel off
    QStringList commands; // sent back to back, without waiting for answers
    QStringList expected; // "phase X" per state event
};

inline const QList<PhaseCase>& phaseCases() {
    static const QList<PhaseCase> cases{
        {"connect", false, {"connect A"}, {"connecting A", "on A"}},
        {"switch while connecting",
         false,
         {"connect A", "connect B"},
         {"connecting A", "disconnecting A", "connecting B", "on B"}},
        {"switch while on", true, {"connect B"}, {"disconnecting A", "connecting B", "on B"}},
        {"the same again", true, {"connect A", "disconnect"}, {"disconnecting A", "off"}},
        {"failure", false, {"connect F"}, {"connecting F", "error F"}},
        {"disconnect", true, {"disconnect"}, {"disconnecting A", "off"}},
        {"disconnect while connecting",
         false,
         {"connect A", "disconnect"},
         {"connecting A", "disconnecting A", "off"}},
    };
    return cases;
}

// Runs every case through `c` (subscribed to state events). `ids` names A, B and F;
// `beforeFailure` readies the driver for F's failure. Fails the calling test on a mismatch.
inline void runPhaseTable(Client& c, const QMap<QString, QString>& ids,
                          const std::function<void()>& beforeFailure, int timeoutMs) {
    auto send = [&c](const QString& command) {
        static int id = 5000;
        const QStringList words = command.split(QLatin1Char(' '));
        Json args = Json::object();
        if (words.size() > 1)
            args["config_id"] = words[1].toStdString();
        c.sendLine(QByteArray::fromStdString(
            Json{{"id", ++id}, {"cmd", words[0].toStdString()}, {"args", args}}.dump()));
    };
    // "phase X" of the next state event, X being the configuration's letter.
    auto next = [&c, &ids, timeoutMs] {
        const Json s = c.event("state", timeoutMs);
        if (s.is_discarded())
            return QStringLiteral("(none)");
        return str(s["state"]) + QLatin1Char(' ') +
               (s["config_id"].is_null() ? QString() : ids.key(str(s["config_id"]), "?"));
    };
    // Reads state events until `want`; false when it did not come.
    auto reach = [&next, timeoutMs](const QString& want) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs * 3) {
            if (next().trimmed() == want)
                return true;
        }
        return false;
    };
    for (const PhaseCase& pc : phaseCases()) {
        if (pc.fromOn) {
            send(QStringLiteral("connect ") + ids.value(QStringLiteral("A")));
            QVERIFY2(reach(QStringLiteral("on A")), pc.name);
        }
        if (pc.commands.contains(QStringLiteral("connect F")))
            beforeFailure();
        for (QString command : pc.commands) {
            const QStringList words = command.split(QLatin1Char(' '));
            if (words.size() > 1)
                command = words[0] + QLatin1Char(' ') + ids.value(words[1]);
            send(command);
        }
        QStringList got;
        for (qsizetype i = 0; i < pc.expected.size(); ++i)
            got << next().trimmed();
        QVERIFY2(got == pc.expected,
                 qPrintable(QStringLiteral("%1: got %2").arg(pc.name, got.join(", "))));
        if (got.last().startsWith(QLatin1String("error"))) {
            // Disconnecting clears a failure at once.
            send(QStringLiteral("disconnect"));
            QCOMPARE(next().trimmed(), QStringLiteral("off"));
        } else if (got.last() != QLatin1String("off")) {
            send(QStringLiteral("disconnect"));
            QVERIFY2(reach(QStringLiteral("off")), pc.name);
        }
    }
}

} // namespace kavro::test
