#pragma once

#include <QByteArray>
#include <zlib.h>

namespace kavro::test {

// A vpn:// key holding `payload`: a 4-byte big-endian length, then the zlib stream, base64url.
inline QByteArray vpnKey(const QByteArray& payload) {
    uLongf size = compressBound(payload.size());
    QByteArray z(int(size), '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size,
              reinterpret_cast<const Bytef*>(payload.constData()), payload.size(), 9);
    z.truncate(int(size));
    const quint32 n = payload.size();
    QByteArray blob;
    for (int shift : {24, 16, 8, 0})
        blob += char((n >> shift) & 0xFF);
    blob += z;
    return "vpn://" + blob.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace kavro::test
