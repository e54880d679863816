#pragma once

#include "account_id.h"
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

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
    KeyPair generate(AccountId owner);
    // The private key as standard base64; absent for unknown or malformed ids.
    std::optional<QString> privateKey(AccountId owner, const QString& keyId) const;
    // Forgets a key that no configuration uses any more.
    void remove(AccountId owner, const QString& keyId);
    // The ids of every key the account holds.
    QStringList ids(AccountId owner) const;

    // Key ids are 32 lower-case hex digits; nothing else can name a file.
    static bool validKeyId(const QString& keyId);

private:
    QString ownerDir(AccountId owner) const;
    QString _dir;
};

} // namespace kavro
