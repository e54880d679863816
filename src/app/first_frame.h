#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>

namespace kavro {

// For start-up measurements: when KAVRO_REPORT_FIRST_FRAME is set, prints the monotonic time
// (ns) at which the window's first frame finished painting, as "first-frame <ns>" on stderr.
class FirstFrameReporter : public QObject {
public:
    static void install(QWidget* window) {
        if (qEnvironmentVariableIsSet("KAVRO_REPORT_FIRST_FRAME"))
            window->installEventFilter(new FirstFrameReporter(window));
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // The rest of the frame paints and is flushed within this event loop pass.
            QTimer::singleShot(0, this, [] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::fprintf(stderr, "first-frame %lld\n",
                             static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stderr);
            });
        }
        return false;
    }

private:
    using QObject::QObject;
};

} // namespace kavro
