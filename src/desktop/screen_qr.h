#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kavro {

// The answer of one screen scan: the decoded text exactly as the decoder gives it, or the
// reason there is none ("unsupported": the screen could not be captured; "not_found").
struct ScreenQrResult {
    std::optional<QString> text;
    std::optional<QString> reason;

    static ScreenQrResult unsupported() { return {std::nullopt, QStringLiteral("unsupported")}; }
    static ScreenQrResult notFound() { return {std::nullopt, QStringLiteral("not_found")}; }
};

// Photographs every monitor and looks for one QR code, off the UI thread.
QCoro::Task<ScreenQrResult> scanScreenQr();

} // namespace kavro
