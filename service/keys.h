#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

namespace kavro {

struct KeyPair {
    QString keyId;
    QString publicKey; // standard base64 of the raw 32 bytes
};

// X25519 key pairs whose private halves never leave this service: each one is a 0600 file
// under <state-dir>/keys/<uid> named by its key id, so an account only ever uses its own keys.
class KeyStore {
public:
    explicit KeyStore(QString dir);

    // Throws std::runtime_error when no key can be made or stored.
    KeyPair generate(uid_t owner);
    // The private key as standard base64; absent for unknown or malformed ids.
    std::optional<QString> privateKey(uid_t owner, const QString& keyId) const;
    // Forgets a key that no configuration uses any more.
    void remove(uid_t owner, const QString& keyId);
    // The ids of every key the account holds.
    QStringList ids(uid_t owner) const;

    // Key ids are 32 lower-case hex digits; nothing else can name a file.
    static bool validKeyId(const QString& keyId);

private:
    QString ownerDir(uid_t owner) const;
    QString _dir;
};

} // namespace kavro
