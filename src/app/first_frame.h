#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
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
            qApp->installEventFilter(new FirstFrameReporter(window));
    }

    // Any widget of the window painting counts: opaque children leave the window itself
    // without a paint event of its own.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Paint && widget && _window && widget->window() == _window) {
            qApp->removeEventFilter(this);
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
    explicit FirstFrameReporter(QWidget* window) : QObject(window), _window(window) {}
    QPointer<QWidget> _window;
};

} // namespace kavro
