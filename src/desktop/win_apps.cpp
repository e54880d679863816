#include "desktop/win_apps.h"

#include "core/app_settings.h"
#include "desktop/png_encode.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>

namespace kavro {

namespace {

template <typename T, typename Work>
QFuture<T> onWorker(Work work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

QString pngBase64(const IconPixels& icon) {
    return QString::fromLatin1(encodePng(icon).toBase64());
}

// The latest scan and the language its names are in.
struct Scan {
    std::string language;
    QFuture<QList<InstalledApp>> future;
};
std::optional<Scan>& scanned() {
    static std::optional<Scan> scan;
    return scan;
}

} // namespace

QString WinApps::exeLabel(const QString& path) {
    return QString::fromStdString(kavro::exeLabel(path.toStdString()));
}

InstalledApp WinApps::fromFound(const FoundApp& app) {
    return {QString::fromStdString(app.path), QString::fromStdString(app.name),
            pngBase64(app.icon)};
}

QCoro::Task<QList<InstalledApp>> WinApps::list() {
    // Entries carry names per language: a new UI language scans again (only the latest kept).
    const std::string language = AppSettings::instance()->locale().toStdString();
    if (!scanned() || scanned()->language != language) {
        scanned() = Scan{language, onWorker<QList<InstalledApp>>([language] {
                             QList<InstalledApp> apps;
                             for (const FoundApp& app : scanInstalledApps(language))
                                 apps.append(fromFound(app));
                             return apps;
                         })};
    }
    const QFuture<QList<InstalledApp>> future = scanned()->future;
    co_return co_await future;
}

QCoro::Task<InstalledApp> WinApps::describe(const QString& path) {
    const std::string target = path.toStdString();
    // See CONTRIBUTING.md, "Coroutines".
    const QFuture<InstalledApp> future =
        onWorker<InstalledApp>([target] { return fromFound(describeExecutable(target)); });
    co_return co_await future;
}

} // namespace kavro
