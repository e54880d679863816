#include "desktop/screen_qr.h"

#include "core/app_log.h"
#include "core/app_module.h"
#include "desktop/qr_module.h"
#include "desktop/screen_capture.h"

#include <QThread>
#include <memory>
#include <qcoro/qcorothread.h>

namespace kavro {

namespace {

// A QR code holds at most 2,953 bytes; as UTF-8 that is never more than this.
constexpr int kMaxTextBytes = 3 * 2953;

// The decoder module beside the program, loaded at the first scan and kept; none (logged once)
// when it cannot be loaded.
QrDecodeInPlace qrDecoder() {
    static const auto decode = reinterpret_cast<QrDecodeInPlace>(
        moduleFunction(kQrModuleFile, kQrDecodeSymbol, QStringLiteral("screenQr")));
    return decode;
}

} // namespace

QCoro::Task<ScreenQrResult> scanScreenQr() {
    const QrDecodeInPlace decode = qrDecoder();
    if (!decode)
        co_return ScreenQrResult::unsupported();
    std::optional<ScreenShot> shot = captureScreen();
    if (!shot)
        co_return ScreenQrResult::unsupported();

    // One worker per scan: it owns the picture, shares nothing, and ends with its one job.
    auto text = std::make_shared<std::optional<std::string>>();
    std::unique_ptr<QThread> worker(QThread::create([text, decode, job = std::move(*shot)] {
        try {
            std::string found(kMaxTextBytes, '\0');
            const int size =
                decode(job.width, job.height, job.pixels.get(), found.data(), int(found.size()));
            if (size >= 0 && size <= int(found.size())) {
                found.resize(std::size_t(size));
                *text = std::move(found);
            } else if (size != -1) {
                AppLog::error(QStringLiteral("screenQr"), QStringLiteral("decode"),
                              size == -2 ? QStringLiteral("decoding failed (out of memory?)")
                                         : QStringLiteral("text of %1 bytes").arg(size));
            }
        } catch (...) {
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
