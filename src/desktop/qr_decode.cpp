#include "desktop/qr_decode.h"

#include "desktop/grey_picture.h"

#include <ZXing/ReadBarcode.h>
#include <atomic>
#include <thread>

namespace kavro {
namespace {

constexpr int kMinimumSide = 120;

// Decodes the full-size grey picture while the second core tries the half and the third
// size, so that waiting for the full-size attempt costs no extra time. The answer is the
// one the attempts give in order: full size first, then half, then third. `scratch` has room
// for the half-size picture; the third-size one reuses it.
std::optional<std::string> decodeGreyAtThreeSizes(const GreyPicture& full, std::uint8_t* scratch) {
    int divisors[2];
    int count = 0;
    for (int divisor : {2, 3}) {
        if (full.width / divisor < kMinimumSide || full.height / divisor < kMinimumSide)
            break;
        divisors[count++] = divisor;
    }
    if (count == 0)
        return _decode(full.view());

    std::atomic<bool> fullSizeFound{false};
    std::optional<std::string> shrunkText;
    std::thread smaller([&] {
        for (int i = 0; i < count && !fullSizeFound.load(); ++i) {
            const GreyPicture shrunk =
                shrinkGrey(full, full.width / divisors[i], full.height / divisors[i], scratch);
            if ((shrunkText = _decode(shrunk.view())))
                return;
        }
    });
    std::optional<std::string> fullText = _decode(full.view());
    fullSizeFound.store(fullText.has_value());
    smaller.join();
    return fullText ? fullText : shrunkText;
}

} // namespace

std::optional<std::string> _decode(const ZXing::ImageView& picture) {
    try {
        // The decoder's own downscaling stays off: the smaller attempts are ours, in order.
        const auto hints = ZXing::DecodeHints()
                               .setFormats(ZXing::BarcodeFormat::QRCode)
                               .setTryHarder(true)
                               .setTryDownscale(false)
                               .setBinarizer(ZXing::Binarizer::LocalAverage);
        ZXing::Result result = ZXing::ReadBarcode(picture, hints);
        if (result.isValid())
            return result.text();
    } catch (...) {
        // A damaged or unreadable picture is simply no code.
    }
    return std::nullopt;
}

std::optional<std::string> decodeQrFromBgra(int width, int height, const std::uint8_t* pixels) {
    if (width <= 0 || height <= 0 || !pixels)
        return std::nullopt;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(count + count / 4);
    return decodeGreyAtThreeSizes(greyFromBgra(width, height, pixels, buffer.get()),
                                  buffer.get() + count);
}

std::optional<std::string> decodeInPlace(int width, int height, std::uint8_t* bgrx) {
    if (width <= 0 || height <= 0 || !bgrx)
        return std::nullopt;
    // The grey picture takes the first quarter of the buffer, the smaller ones the next.
    const GreyPicture grey = greyFromBgra(width, height, bgrx, bgrx);
    return decodeGreyAtThreeSizes(grey, bgrx + std::size_t(width) * std::size_t(height));
}

std::optional<std::string> _run(ScreenShot job) {
    return decodeInPlace(job.width, job.height, job.pixels.get());
}

} // namespace kavro
