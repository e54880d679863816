#include "keys.h"

#include "fs_util.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kavro {

KeyStore::KeyStore(QString dir) : _dir(std::move(dir)) {}

bool KeyStore::validKeyId(const QString& keyId) {
    // Checked by hand: a regular expression's "$" also matches before a final line feed.
    return keyId.size() == 32 && std::all_of(keyId.begin(), keyId.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

QString KeyStore::ownerDir(AccountId owner) const {
    return _dir + QLatin1Char('/') + QString::number(owner);
}

KeyPair KeyStore::generate(AccountId owner) {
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
    bool stored =
        ensureSafeDir(_dir, 0700, &error) && ensureSafeDir(ownerDir(owner), 0700, &error) &&
        atomicWrite(ownerDir(owner) + QLatin1Char('/') + pair.keyId, privB64, 0600, &error);
    OPENSSL_cleanse(privB64.data(), static_cast<size_t>(privB64.size()));
    if (!stored)
        throw std::runtime_error(("cannot store the key: " + error).toStdString());
    return pair;
}

std::optional<QString> KeyStore::privateKey(AccountId owner, const QString& keyId) const {
    if (!validKeyId(keyId))
        return std::nullopt;
    QString error;
    auto data = readPrivateFile(ownerDir(owner) + QLatin1Char('/') + keyId, 1024, &error);
    if (!data)
        return std::nullopt;
    QByteArray text = data->trimmed();
    auto raw = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!raw || raw.decoded.size() != 32)
        return std::nullopt;
    return QString::fromLatin1(text);
}

} // namespace kavro

namespace kavro {

void KeyStore::remove(AccountId owner, const QString& keyId) {
    if (validKeyId(keyId))
        QFile::remove(ownerDir(owner) + QLatin1Char('/') + keyId);
}

QStringList KeyStore::ids(AccountId owner) const {
    QStringList result;
    for (const QString& name : QDir(ownerDir(owner)).entryList(QDir::Files | QDir::System)) {
        if (validKeyId(name))
            result << name;
    }
    return result;
}

} // namespace kavro
