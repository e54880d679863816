/*
 * Paints made-up desktops with QR codes on them and decodes such pictures in a slow, plain way, as
 * a yardstick for another decoder. makeDesktop builds a repeatable background from its seed;
 * drawQr and addNoise then paint over it. All colour goes through put(), which clips at the edges
 * and leaves the fourth byte alone. naiveDecodeQrFromBgra tries full size, then a half, then a
 * third, and returns the first text found.
 */
#include "support/qr_desktops.h"

#include "desktop/qr_decode.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <algorithm>
#include <random>

namespace kavro::test {
namespace {

constexpr int kQuietModules = 4;

// With no margin and a requested size of 0 × 0 the matrix has one cell per module, so qrSide and
// drawQr do the scaling and add the quiet zone themselves.
ZXing::BitMatrix encode(const std::string& text) {
    return ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(0).encode(text, 0, 0);
}

void put(Desktop& desktop, int x, int y, std::uint32_t rgb) {
    if (x < 0 || y < 0 || x >= desktop.width || y >= desktop.height)
        return;
    std::uint8_t* p = desktop.pixels.data() + (std::size_t(y) * desktop.width + x) * 4;
    // The lowest byte goes first: 0x3a5a9a is stored as 9a, 5a, 3a.
    p[0] = std::uint8_t(rgb);
    p[1] = std::uint8_t(rgb >> 8);
    p[2] = std::uint8_t(rgb >> 16);
}

std::uint32_t grey(std::uint8_t v) {
    return v * 0x010101u;
}

// A dark module's colour at a desktop pixel, for each look.
std::uint32_t darkAt(QrLook look, int x, int y, std::uint32_t dark) {
    switch (look) {
    case QrLook::plain:
        return dark;
    case QrLook::halfSizeOnly:
        // Each 2 × 2 block holds two dark and two light pixels, so black halves to (2 × 200 + 2) /
        // 4 = 100 all over.
        return (x + y) % 2 ? dark : grey(200);
    case QrLook::thirdSizeOnly:
        // Five of the nine pixels in a 3 × 3 tile are light, so black shrinks to (5 × 230 + 4) / 9
        // = 128. Halving gives uneven blocks instead, from 0 up to 173.
        return x % 3 == 2 || y % 3 == 2 ? grey(230) : dark;
    }
    return dark;
}

// Area average of the colour picture, each channel apart; the fourth byte becomes 255.
// Whole screens shrink by whole factors (d × d source pixels per target pixel).
std::vector<std::uint8_t> shrinkColourExact(int width, const std::uint8_t* pixels, int d,
                                            int targetWidth, int targetHeight) {
    std::vector<std::uint8_t> out(std::size_t(targetWidth) * targetHeight * 4);
    const unsigned area = unsigned(d * d);
    for (int ty = 0; ty < targetHeight; ++ty)
        for (int tx = 0; tx < targetWidth; ++tx) {
            unsigned sum[3] = {0, 0, 0};
            for (int y = ty * d; y < ty * d + d; ++y) {
                const std::uint8_t* p = pixels + (std::size_t(y) * width + std::size_t(tx) * d) * 4;
                for (int x = 0; x < d; ++x, p += 4)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += p[c];
            }
            std::uint8_t* q = out.data() + (std::size_t(ty) * targetWidth + tx) * 4;
            // Adding half the area rounds to nearest: with d = 2, a sum of 402 gives 404 / 4 =
            // 101.
            for (int c = 0; c < 3; ++c)
                q[c] = std::uint8_t((sum[c] + area / 2) / area);
            q[3] = 255;
        }
    return out;
}

// Other sizes: each source pixel counts by the share of it a target pixel covers.
std::vector<std::uint8_t> shrinkColourFractional(int width, int height, const std::uint8_t* pixels,
                                                 int targetWidth, int targetHeight) {
    std::vector<std::uint8_t> out(std::size_t(targetWidth) * targetHeight * 4);
    const double sx = double(width) / targetWidth, sy = double(height) / targetHeight;
    for (int ty = 0; ty < targetHeight; ++ty) {
        const double y0 = ty * sy, y1 = y0 + sy;
        for (int tx = 0; tx < targetWidth; ++tx) {
            const double x0 = tx * sx, x1 = x0 + sx;
            double sum[3] = {0, 0, 0};
            // Pixels at the rim may count in part. Shrinking 5 columns to 2 gives sx = 2.5: target
            // 0 takes columns 0 and 1 whole and half of column 2, target 1 the other half and
            // columns 3 and 4. The checks against height and width keep a rounding error in y1 or
            // x1 from reading past the picture.
            for (int y = int(y0); y < y1 && y < height; ++y) {
                const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
                for (int x = int(x0); x < x1 && x < width; ++x) {
                    const std::uint8_t* p = pixels + (std::size_t(y) * width + x) * 4;
                    const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * p[c];
                }
            }
            std::uint8_t* q = out.data() + (std::size_t(ty) * targetWidth + tx) * 4;
            for (int c = 0; c < 3; ++c)
                q[c] = std::uint8_t(std::min(255.0, sum[c] / (sx * sy) + 0.5));
            q[3] = 255;
        }
    }
    return out;
}

std::optional<std::string> decodeColour(int width, int height, const std::uint8_t* pixels) {
    return _decode(ZXing::ImageView(pixels, width, height, ZXing::ImageFormat::BGRX));
}

} // namespace

void Desktop::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            put(*this, col, row, rgb);
}

Desktop makeDesktop(int width, int height, unsigned seed) {
    Desktop desktop{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::mt19937 random(seed);
    for (std::size_t i = 3; i < desktop.pixels.size(); i += 4)
        desktop.pixels[i] = std::uint8_t(random());
    desktop.fill(0, 0, width, height, 0x1b2030);
    // Window-like panels with title bars and lines of "text".
    for (int i = 0; i < 4; ++i) {
        // A panel takes from a quarter to about half of each dimension, so it fits and the moduli
        // below stay above zero: a width of 1920 gives w from 480 to 960.
        const int w = width / 4 + int(random() % unsigned(width / 4 + 1));
        const int h = height / 4 + int(random() % unsigned(height / 4 + 1));
        const int x = int(random() % unsigned(width - w + 1)),
                  y = int(random() % unsigned(height - h + 1));
        desktop.fill(x, y, w, h, 0xe8e8ee);
        desktop.fill(x, y, w, 24, 0x3a5a9a);
        for (int line = y + 40; line + 8 < y + h; line += 18)
            desktop.fill(x + 12, line, std::max(0, w - 24 - int(random() % 80)), 8, 0x404048);
    }
    return desktop;
}

int qrSide(const std::string& text, int module) {
    return (encode(text).width() + 2 * kQuietModules) * module;
}

void drawQr(Desktop& desktop, const std::string& text, int x, int y, int module, QrLook look,
            std::uint32_t dark, std::uint32_t light) {
    const ZXing::BitMatrix matrix = encode(text);
    const int side = qrSide(text, module);
    // Light covers the whole square first, quiet zone included, so the loop below paints dark
    // modules only.
    desktop.fill(x, y, side, side, light);
    const int origin = kQuietModules * module;
    for (int my = 0; my < matrix.height(); ++my)
        for (int mx = 0; mx < matrix.width(); ++mx) {
            if (!matrix.get(mx, my))
                continue;
            for (int py = 0; py < module; ++py)
                for (int px = 0; px < module; ++px) {
                    const int dx = x + origin + mx * module + px,
                              dy = y + origin + my * module + py;
                    // darkAt gets desktop coordinates, so the texture lines up with the blocks of
                    // a shrink, which start at the desktop's 0, 0.
                    put(desktop, dx, dy, darkAt(look, dx, dy, dark));
                }
        }
}

void addNoise(Desktop& desktop, int x, int y, int w, int h, unsigned seed) {
    std::mt19937 random(seed);
    // A number is drawn even for a pixel outside the desktop, so clipping does not shift the noise
    // that shows.
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            put(desktop, col, row, random() & 0xffffff);
}

std::optional<std::string> naiveDecodeQrFromBgra(int width, int height,
                                                 const std::uint8_t* pixels) {
    if (auto text = decodeColour(width, height, pixels))
        return text;
    for (int divisor : {2, 3}) {
        const int w = width / divisor, h = height / divisor;
        // Later sizes are smaller still, so the first one too small ends the search: 300 × 300 is
        // tried at 150 × 150, but not at 100 × 100.
        if (w < 120 || h < 120)
            break;
        // Whole blocks fit only when the division leaves no rest: 1366 / 3 = 455 leaves one column
        // over and takes the fractional path.
        const std::vector<std::uint8_t> shrunk =
            width == w * divisor && height == h * divisor
                ? shrinkColourExact(width, pixels, divisor, w, h)
                : shrinkColourFractional(width, height, pixels, w, h);
        if (auto text = decodeColour(w, h, shrunk.data()))
            return text;
    }
    return std::nullopt;
}

} // namespace kavro::test
