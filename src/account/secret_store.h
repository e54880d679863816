#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kavro {

// The small encrypted object holding the session token and the ids of the account
// configurations created on this computer. Callers read the whole object, change it and write
// it back.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The store of the running platform, in the app's data folder.
    static std::unique_ptr<SecretStore> platform();

    // The whole stored object; an empty object when nothing readable is stored.
    virtual QCoro::Task<Json> read() = 0;
    // Replaces the whole stored object; failures propagate.
    virtual QCoro::Task<> write(Json object) = 0;
};

// Linux: AES-256-GCM under a per-user 32-byte key kept in a 0600 file. The file is a versioned
// header followed by the IV, the ciphertext and the tag; the header is authenticated too.
class KeyFileStore : public SecretStore {
public:
    static constexpr char kMagic[8] = {'K', 'V', 'S', 'E', 'C', 'R', 'E', 'T'};
    static constexpr unsigned char kVersion = 1;

    KeyFileStore(QString file, QString keyFile);

    // $XDG_CONFIG_HOME/KavroVPN/secret.key (~/.config when unset).
    static QString defaultKeyFile();

    QCoro::Task<Json> read() override;
    QCoro::Task<> write(Json object) override;

    Json readNow() const;
    void writeNow(const Json& object);

    // Called after the temporary file is complete and before it replaces the old one (tests
    // use it to stand in for a crash at that point).
    std::function<void()> _beforeRename;

private:
    QByteArray _loadKey() const;   // empty when there is no usable key
    QByteArray _loadOrCreateKey(); // throws when no key can be had

    QString _file;
    QString _keyFile;
};

} // namespace kavro
