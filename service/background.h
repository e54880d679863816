#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>

namespace kavro {

// Blocking work (ICMP probes, name resolution) runs on a private pool; the result comes back
// on the thread that owns this object. Results for work still running when the pool is
// destroyed are dropped: the destructor waits for the workers first.
class Background : public QObject {
    Q_OBJECT
public:
    explicit Background(int maxThreads = 64, QObject* parent = nullptr);
    ~Background() override;

    template <typename R>
    void run(std::function<R()> work, std::function<void(R)> done) {
        auto result = std::make_shared<R>();
        _pool.start([this, work = std::move(work), done = std::move(done), result]() mutable {
            *result = work();
            QMetaObject::invokeMethod(
                this, [done = std::move(done), result] { done(std::move(*result)); },
                Qt::QueuedConnection);
        });
    }

private:
    QThreadPool _pool;
};

} // namespace kavro
