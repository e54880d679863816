#include "keys.h"

#include "fs_util.h"

#include <QFile>
#include <QRegularExpression>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kavro {

KeyStore::KeyStore(QString dir) : _dir(std::move(dir)) {}

bool KeyStore::validKeyId(const QString& keyId) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(keyId).hasMatch();
}

KeyPair KeyStore::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key)
        throw std::runtime_error("X25519 key generation failed");
    unsigned char priv[32];
    unsigned char pub[32];
    size_t privLen = sizeof priv;
    size_t pubLen = sizeof pub;
    bool ok = EVP_PKEY_get_raw_private_key(key, priv, &privLen) == 1 &&
              EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 && privLen == 32 && pubLen == 32;
    EVP_PKEY_free(key);
    if (!ok) {
        OPENSSL_cleanse(priv, sizeof priv);
        throw std::runtime_error("X25519 key export failed");
    }
    unsigned char idBytes[16];
    if (RAND_bytes(idBytes, sizeof idBytes) != 1) {
        OPENSSL_cleanse(priv, sizeof priv);
        throw std::runtime_error("no random bytes for a key id");
    }
    KeyPair pair;
    pair.keyId = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(idBytes), 16).toHex());
    pair.publicKey = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(pub), 32).toBase64());

    QByteArray privB64 = QByteArray(reinterpret_cast<char*>(priv), 32).toBase64();
    OPENSSL_cleanse(priv, sizeof priv);
    QString error;
    bool stored = ensureDir(_dir, 0700) &&
                  atomicWrite(_dir + QLatin1Char('/') + pair.keyId, privB64, 0600, &error);
    OPENSSL_cleanse(privB64.data(), static_cast<size_t>(privB64.size()));
    if (!stored)
        throw std::runtime_error(("cannot store the key: " + error).toStdString());
    return pair;
}

std::optional<QString> KeyStore::privateKey(const QString& keyId) const {
    if (!validKeyId(keyId))
        return std::nullopt;
    QFile f(_dir + QLatin1Char('/') + keyId);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray text = f.readAll().trimmed();
    auto raw = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!raw || raw.decoded.size() != 32)
        return std::nullopt;
    return QString::fromLatin1(text);
}

} // namespace kavro
