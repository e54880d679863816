// The account controller's secret store on Windows: the Win32 DpapiStore behind the Qt-side
// interface.
#include "account/dpapi_store.h"
#include "account/secret_store.h"
#include "core/app_paths.h"

#include <QDir>

namespace kavro {

namespace {

class DpapiSecretStore : public SecretStore {
public:
    explicit DpapiSecretStore(const QString& file)
        : _store(QDir::toNativeSeparators(file).toStdWString()) {}

    QCoro::Task<Json> read() override {
        Json value = Json::parse(_store.read(), nullptr, false);
        co_return value.is_object() ? value : Json::object();
    }

    QCoro::Task<> write(Json object) override {
        _store.write(object.dump());
        co_return;
    }

private:
    DpapiStore _store;
};

} // namespace

std::unique_ptr<SecretStore> SecretStore::platform() {
    return std::make_unique<DpapiSecretStore>(AppPaths::secretsFile());
}

} // namespace kavro
