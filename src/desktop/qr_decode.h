#pragma once

#include "desktop/screen_capture.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ZXing {
class ImageView;
}

namespace kavro {

// One decoding attempt on one picture (blue-green-red-fourth byte, or grey): the text of the
// code the decoder's single-code QR reader finds, exactly as it gives it; none on any failure.
std::optional<std::string> _decode(const ZXing::ImageView& picture);

// Looks for one QR code at full size, then at a half and at a third of it (area average; no
// attempt below 120 pixels either way). The first size that gives a text wins.
std::optional<std::string> decodeQrFromBgra(int width, int height, const std::uint8_t* pixels);

// Decodes a BGRX picture inside its own buffer: the grey pictures the attempts read overwrite
// the colour pixels, so a scan allocates no picture of its own.
std::optional<std::string> decodeInPlace(int width, int height, std::uint8_t* bgrx);

// The background worker's job: decodes one capture in the capture's own buffer.
std::optional<std::string> _run(ScreenShot job);

} // namespace kavro
