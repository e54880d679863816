#pragma once

#include <ZXing/ImageView.h>
#include <cstdint>

namespace kavro {

// A one-byte-per-pixel picture in someone else's buffer, the form the QR decoder reads
// without converting it first.
struct GreyPicture {
    int width = 0;
    int height = 0;
    std::uint8_t* pixels = nullptr;

    ZXing::ImageView view() const { return {pixels, width, height, ZXing::ImageFormat::Lum}; }
};

// Grey values by the decoder's own luminance rule, so a grey picture decodes exactly as the
// colour one it came from, written to `grey` (width × height bytes). `grey` may be `bgrx`
// itself: the colour picture is then overwritten from its start, and the bytes after the
// grey picture are free for other use. Large pictures are converted on two cores.
GreyPicture greyFromBgra(int width, int height, const std::uint8_t* bgrx, std::uint8_t* grey);

// Area average into `into` (room for the target): each target pixel is the mean of the source
// pixels it covers, rounded to the nearest value.
GreyPicture shrinkGrey(const GreyPicture& from, int targetWidth, int targetHeight,
                       std::uint8_t* into);

} // namespace kavro
