#include "desktop/screen_qr.h"

#include "core/app_log.h"
#include "desktop/qr_decode.h"
#include "desktop/screen_capture.h"

#include <QThread>
#include <memory>
#include <qcoro/qcorothread.h>

namespace kavro {

QCoro::Task<ScreenQrResult> scanScreenQr() {
    std::optional<ScreenShot> shot = captureScreen();
    if (!shot)
        co_return ScreenQrResult::unsupported();

    // One worker per scan: it owns the picture, shares nothing, and ends with its one job.
    auto text = std::make_shared<std::optional<std::string>>();
    std::unique_ptr<QThread> worker(QThread::create([text, job = std::move(*shot)]() mutable {
        try {
            *text = _run(std::move(job));
        } catch (...) {
            // Out of memory or threads: no code read.
            AppLog::failure(QStringLiteral("screenQr"), std::current_exception());
        }
    }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    worker->wait();

    if (!*text)
        co_return ScreenQrResult::notFound();
    co_return ScreenQrResult{QString::fromStdString(**text), std::nullopt};
}

} // namespace kavro
