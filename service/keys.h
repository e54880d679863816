#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kavro {

struct KeyPair {
    QString keyId;
    QString publicKey; // standard base64 of the raw 32 bytes
};

// X25519 key pairs whose private halves never leave this service: each one is a 0600 file
// under <state-dir>/keys named by its key id.
class KeyStore {
public:
    explicit KeyStore(QString dir);

    // Throws std::runtime_error when no key can be made or stored.
    KeyPair generate();
    // The private key as standard base64; absent for unknown or malformed ids.
    std::optional<QString> privateKey(const QString& keyId) const;

    // Key ids are 32 lower-case hex digits; nothing else can name a file.
    static bool validKeyId(const QString& keyId);

private:
    QString _dir;
};

} // namespace kavro
