#include "account/secret_store.h"
#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <string.h> // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kHeaderBytes = sizeof(KeyFileStore::kMagic) + 1;

// libcrypto is loaded when a secret is first sealed or opened, not with the app: a start
// without a stored sign-in never needs it, and the mapped library costs about a megabyte.
struct Crypto {
    decltype(&::RAND_bytes) RAND_bytes;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
    decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl;
    decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm;
    decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex;
    decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate;
    decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex;
    decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex;
    decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate;
    decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex;
};

Crypto loadCrypto() {
    QLibrary library(QStringLiteral("crypto"), 3); // libcrypto.so.3, never unloaded
    if (!library.load())
        throw std::runtime_error("cannot load libcrypto: " + library.errorString().toStdString());
    Crypto c{};
    bool all = true;
    auto resolve = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
        all = all && function;
    };
    resolve(c.RAND_bytes, "RAND_bytes");
    resolve(c.EVP_CIPHER_CTX_new, "EVP_CIPHER_CTX_new");
    resolve(c.EVP_CIPHER_CTX_free, "EVP_CIPHER_CTX_free");
    resolve(c.EVP_CIPHER_CTX_ctrl, "EVP_CIPHER_CTX_ctrl");
    resolve(c.EVP_aes_256_gcm, "EVP_aes_256_gcm");
    resolve(c.EVP_EncryptInit_ex, "EVP_EncryptInit_ex");
    resolve(c.EVP_EncryptUpdate, "EVP_EncryptUpdate");
    resolve(c.EVP_EncryptFinal_ex, "EVP_EncryptFinal_ex");
    resolve(c.EVP_DecryptInit_ex, "EVP_DecryptInit_ex");
    resolve(c.EVP_DecryptUpdate, "EVP_DecryptUpdate");
    resolve(c.EVP_DecryptFinal_ex, "EVP_DecryptFinal_ex");
    if (!all)
        throw std::runtime_error("libcrypto lacks a function the secret store needs");
    return c;
}

const Crypto& crypto() {
    static const Crypto loaded = loadCrypto(); // tried again on the next call if it threw
    return loaded;
}

// Overwrites secrets in memory in a way the compiler may not drop.
void wipe(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { crypto().EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

QByteArray header() {
    QByteArray h(KeyFileStore::kMagic, sizeof(KeyFileStore::kMagic));
    h.append(char(KeyFileStore::kVersion));
    return h;
}

std::runtime_error systemError(const QString& what, const QString& path) {
    return std::runtime_error(QStringLiteral("%1 %2: %3")
                                  .arg(what, path, QString::fromLocal8Bit(strerror(errno)))
                                  .toStdString());
}

// Writes `data` to `path` (created 0600, truncated) and flushes it to disk before closing.
void writeDurably(const QString& path, const QByteArray& data) {
    QByteArray native = QFile::encodeName(path);
    int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw systemError(QStringLiteral("cannot create"), path);
    ::fchmod(fd, 0600);
    qsizetype done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            auto error = systemError(QStringLiteral("cannot write"), path);
            ::close(fd);
            throw error;
        }
        done += n;
    }
    if (::fsync(fd) != 0) {
        auto error = systemError(QStringLiteral("cannot flush"), path);
        ::close(fd);
        throw error;
    }
    ::close(fd);
}

void replace(const QString& from, const QString& to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw systemError(QStringLiteral("cannot replace"), to);
    // Make the rename itself durable.
    int dir = ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

QByteArray encrypt(const QByteArray& key, const QByteArray& plain) {
    const Crypto& c = crypto();
    QByteArray iv(kIvBytes, '\0');
    if (c.RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kIvBytes) != 1)
        throw std::runtime_error("no random bytes for the IV");
    const QByteArray aad = header();
    CipherCtx ctx(c.EVP_CIPHER_CTX_new());
    QByteArray cipher(plain.size() + 16, '\0');
    int len = 0, total = 0;
    auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
    bool ok =
        ctx &&
        c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
        c.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(iv)) == 1 &&
        c.EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) == 1 &&
        c.EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                            u(plain), int(plain.size())) == 1;
    total = len;
    ok = ok && c.EVP_EncryptFinal_ex(
                   ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
    total += len;
    QByteArray tag(kTagBytes, '\0');
    ok = ok && c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
    if (!ok)
        throw std::runtime_error("secret encryption failed");
    cipher.truncate(total);
    return aad + iv + cipher + tag;
}

// Empty optional when the bytes are not ours, were changed, or were sealed under another key.
std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& file) {
    const Crypto& c = crypto();
    const QByteArray aad = header();
    if (file.size() < kHeaderBytes + kIvBytes + kTagBytes || !file.startsWith(aad))
        return std::nullopt;
    QByteArray iv = file.mid(kHeaderBytes, kIvBytes);
    QByteArray cipher =
        file.mid(kHeaderBytes + kIvBytes, file.size() - kHeaderBytes - kIvBytes - kTagBytes);
    QByteArray tag = file.right(kTagBytes);
    auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
    CipherCtx ctx(c.EVP_CIPHER_CTX_new());
    QByteArray plain(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    bool ok =
        ctx &&
        c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
        c.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(iv)) == 1 &&
        c.EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) == 1 &&
        c.EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                            u(cipher), int(cipher.size())) == 1;
    total = len;
    ok = ok && c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
    ok = ok && c.EVP_DecryptFinal_ex(
                   ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
    total += len;
    if (!ok) {
        wipe(plain.data(), size_t(plain.size()));
        return std::nullopt;
    }
    plain.truncate(total);
    return plain;
}

} // namespace

std::unique_ptr<SecretStore> SecretStore::platform() {
    return std::make_unique<KeyFileStore>(AppPaths::secretsFile(), KeyFileStore::defaultKeyFile());
}

KeyFileStore::KeyFileStore(QString file, QString keyFile)
    : _file(std::move(file)), _keyFile(std::move(keyFile)) {}

QString KeyFileStore::defaultKeyFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/KavroVPN/secret.key");
}

QCoro::Task<Json> KeyFileStore::read() {
    co_return readNow();
}

QCoro::Task<> KeyFileStore::write(Json object) {
    writeNow(object);
    co_return;
}

Json KeyFileStore::readNow() const {
    QFile file(_file);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return Json::object();
    QByteArray key = _loadKey();
    if (key.isEmpty())
        return Json::object();
    auto plain = decrypt(key, file.readAll());
    wipe(key.data(), size_t(key.size()));
    if (!plain)
        return Json::object();
    Json value = Json::parse(plain->constBegin(), plain->constEnd(), nullptr, false);
    wipe(plain->data(), size_t(plain->size()));
    if (!value.is_object())
        return Json::object();
    return value;
}

void KeyFileStore::writeNow(const Json& object) {
    QByteArray key = _loadOrCreateKey();
    std::string text = object.dump();
    QByteArray sealed;
    try {
        sealed = encrypt(key, QByteArray::fromStdString(text));
    } catch (...) {
        wipe(key.data(), size_t(key.size()));
        wipe(text.data(), text.size());
        throw;
    }
    wipe(key.data(), size_t(key.size()));
    wipe(text.data(), text.size());

    QString tmp = _file + QStringLiteral(".tmp");
    writeDurably(tmp, sealed);
    if (_beforeRename)
        _beforeRename();
    replace(tmp, _file);
}

QByteArray KeyFileStore::_loadKey() const {
    QFile file(_keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray key = file.read(kKeyBytes + 1);
    if (key.size() != kKeyBytes) {
        wipe(key.data(), size_t(key.size()));
        return {};
    }
    return key;
}

QByteArray KeyFileStore::_loadOrCreateKey() {
    QByteArray key = _loadKey();
    if (!key.isEmpty())
        return key;
    // No usable key means nothing stored is readable anyway, so a fresh key loses nothing.
    QString dir = QFileInfo(_keyFile).absolutePath();
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the key folder");
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    key.resize(kKeyBytes);
    if (crypto().RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1)
        throw std::runtime_error("no random bytes for the key");
    QString tmp = _keyFile + QStringLiteral(".tmp");
    try {
        writeDurably(tmp, key);
        replace(tmp, _keyFile);
    } catch (...) {
        wipe(key.data(), size_t(key.size()));
        throw;
    }
    return key;
}

} // namespace kavro
