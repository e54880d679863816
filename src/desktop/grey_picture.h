#pragma once

#include <ZXing/ImageView.h>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavro {

// A one-byte-per-pixel picture, the form the QR decoder reads without converting first.
struct GreyPicture {
    int width = 0;
    int height = 0;
    std::size_t capacity = 0;
    std::unique_ptr<std::uint8_t[]> pixels;

    // Uninitialised: every user overwrites all of it.
    static GreyPicture allocate(int width, int height);
    ZXing::ImageView view() const { return {pixels.get(), width, height, ZXing::ImageFormat::Lum}; }
};

// Grey values by the decoder's own luminance rule, so a grey picture decodes exactly as the
// colour one it came from. Large pictures are converted on two cores.
GreyPicture greyFromBgra(int width, int height, const std::uint8_t* pixels);

// Area average into `into` (whose buffer must hold the target): each target pixel is the
// mean of the source pixels it covers, rounded to the nearest value.
void shrinkGrey(const GreyPicture& from, int targetWidth, int targetHeight, GreyPicture& into);

} // namespace kavro
