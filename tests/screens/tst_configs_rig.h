#pragma once

#include "screens/configs/configs_page.h"
#include "screens/configs/import_panel.h"
#include "support/vpn_key.h"
#include "tst_home_rig.h"
#include "ui/controls.h"

#include <QAbstractButton>
#include <QTest>

// The Configs screen's world: the home rig (real service, loopback account server) plus the
// pieces of the screen that tests drive.
namespace kavro::test {

// A complete configuration text with its peer at `host`; `n` picks distinct keys.
inline QByteArray confBytes(const QString& host, int n) {
    return confFor(host, n).toUtf8();
}

// Names stored in the service, in its order.
inline QStringList storedNames(PipeBackend& backend) {
    QStringList names;
    for (const ConfigMeta& m : run(backend.list()))
        names << m.name;
    return names;
}

// The dialog panel once it is open and its entry transition has settled.
inline QWidget* openDialog(QWidget* window, const char* contentName) {
    QWidget* content = nullptr;
    if (!QTest::qWaitFor([&] {
            content = window->findChild<QWidget*>(QString::fromLatin1(contentName));
            return content != nullptr;
        }))
        return nullptr;
    QTest::qWait(260); // past the 200 ms transition
    return content;
}

inline Json accountNode() {
    return Json{{"id", 1},
                {"country", "de"},
                {"city", "Berlin"},
                {"endpoint", "127.0.0.1:51820"},
                {"publicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
                {"dns", Json::array({"1.1.1.1"})},
                {"mtu", 1380}};
}

inline Json accountConfig(const std::string& id, const std::string& name,
                          const std::string& expiresAt = "2030-01-02T03:04:05Z") {
    return Json{{"id", id},        {"deviceName", name}, {"address", "10.8.0.9/32"}, {"nodeId", 1},
                {"source", "app"}, {"status", "active"}, {"expiresAt", expiresAt}};
}

// The account server's sync answer: an active plan, one node, these configurations.
inline Json accountSync(const Json& configs) {
    Json p = syncPayload("active", 20);
    p["nodes"] = Json::array({accountNode()});
    p["configs"] = configs;
    return p;
}

// An account configuration stored in the service as the account controller stores them.
inline ConfigMeta installAccount(PipeBackend& backend, const Json& config) {
    const GeneratedKey key = run(backend.genKey());
    return run(
        backend.upsertAppConfig(AppConfigInput::from(config, accountNode(), key.keyId).toJson()));
}

inline void clickNamed(QWidget* root, const char* name) {
    auto* b = root->findChild<QAbstractButton*>(QString::fromLatin1(name));
    QVERIFY2(b, name);
    QVERIFY2(b->isEnabled(), name);
    b->click();
}

inline std::optional<QString> issueText(const ConfigsPage& page) {
    if (!page.issue())
        return std::nullopt;
    return page.issue()->message;
}

} // namespace kavro::test
