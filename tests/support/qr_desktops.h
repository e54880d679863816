#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

// A made-up desktop photograph: rows of blue, green, red and a fourth byte, as a capture gives.
struct Desktop {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    void fill(int x, int y, int w, int h, std::uint32_t rgb);
};

// How a code is drawn. Dark modules of fine texture defeat the decoder at full size and turn
// into even grey once shrunk: a two-pixel checkerboard evens out at a half, a three-pixel
// lattice only at a third (the texture follows the desktop's own pixel grid).
enum class QrLook { plain, halfSizeOnly, thirdSizeOnly };

// A desktop of the given size: a dark background, a few window-like panels, and a fourth
// byte that varies from pixel to pixel.
Desktop makeDesktop(int width, int height, unsigned seed = 1);

// Draws `text` as a QR code with its top-left quiet zone corner at x, y; `module` pixels per
// module, a quiet zone of four modules, dark on light (`dark`, `light` as 0xRRGGBB).
void drawQr(Desktop& desktop, const std::string& text, int x, int y, int module,
            QrLook look = QrLook::plain, std::uint32_t dark = 0x000000,
            std::uint32_t light = 0xffffff);

// Width of the code drawn by drawQr for `text`, quiet zone included.
int qrSide(const std::string& text, int module);

// Random colour in every pixel of the rectangle.
void addNoise(Desktop& desktop, int x, int y, int w, int h, unsigned seed);

// The obvious pipeline the fast decoder must agree with: three decoder calls on colour
// pictures, the colour picture shrunk for each smaller size.
std::optional<std::string> naiveDecodeQrFromBgra(int width, int height, const std::uint8_t* pixels);

} // namespace kavro::test
