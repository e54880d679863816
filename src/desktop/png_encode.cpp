#include "desktop/png_encode.h"

#include <zlib.h>

namespace kavro {

namespace {

void putBigEndian(QByteArray& out, quint32 value) {
    out.append(char(value >> 24)).append(char(value >> 16)).append(char(value >> 8));
    out.append(char(value));
}

void putChunk(QByteArray& out, const char* type, const QByteArray& data) {
    putBigEndian(out, quint32(data.size()));
    const qsizetype start = out.size();
    out.append(type, 4).append(data);
    const auto* bytes = reinterpret_cast<const Bytef*>(out.constData() + start);
    putBigEndian(out, quint32(crc32(crc32(0, nullptr, 0), bytes, uInt(out.size() - start))));
}

} // namespace

QByteArray encodePng(const IconPixels& icon) {
    const std::size_t rowBytes = std::size_t(icon.width) * 4;
    if (icon.empty() || icon.width <= 0 || icon.height <= 0 ||
        icon.bgra.size() < rowBytes * std::size_t(icon.height))
        return {};
    // Each row: filter type 0 (none), then its pixels as RGBA.
    QByteArray raw;
    const std::size_t rawBytes = (rowBytes + 1) * std::size_t(icon.height);
    raw.reserve(qsizetype(rawBytes));
    for (int y = 0; y < icon.height; ++y) {
        raw.append('\0');
        const std::uint8_t* p = icon.bgra.data() + rowBytes * std::size_t(y);
        for (int x = 0; x < icon.width; ++x, p += 4)
            raw.append(char(p[2])).append(char(p[1])).append(char(p[0])).append(char(p[3]));
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    QByteArray packed(qsizetype(packedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.constData()), uLong(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.truncate(qsizetype(packedSize));

    QByteArray header;
    putBigEndian(header, quint32(icon.width));
    putBigEndian(header, quint32(icon.height));
    header.append(char(8)).append(char(6));                 // 8 bits per sample, RGBA
    header.append(char(0)).append(char(0)).append(char(0)); // deflate, adaptive filters, none

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", {});
    return png;
}

} // namespace kavro
