/*
 * Checks that KeyFileStore seals a JSON object into one file under a key held in another. Tests
 * write through the store, then inspect the raw bytes on disk or read them back. Damaged or
 * missing files read as an empty object, while a write that cannot finish throws to the caller.
 * All tests share one temporary directory, so init removes the store's files first.
 */
#include "account/secret_store.h"
#include "support/coro.h"
#include "support/test_util.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace kavro;

namespace {

Json sample() {
    Json j = Json::object();
    j["vpn_token"] = "tok-\xd0\xa1\xd0\xB5\xd0\xBA\xd1\x80\xd0\xB5\xd1\x82-4f1c2d9e";
    j["vpn_device_remote_ids"] = Json::array({"cfg-1", "cfg 2/x"});
    j["other"] = Json::object({{"kept", true}});
    return j;
}

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString file() const { return _dir.filePath(QStringLiteral("secrets.bin")); }
    // No test creates these nested folders, so the first write has to make them along with the
    // key.
    QString key() const { return _dir.filePath(QStringLiteral("cfg/KavroVPN/secret.key")); }

private slots:
    // Qt Test calls this before each test function and each data row, so no row sees files left by
    // the one before.
    void init() {
        QFile::remove(file());
        QFile::remove(key());
        QFile::remove(file() + QStringLiteral(".tmp"));
    }

    void noFileReadsEmpty() {
        KeyFileStore store(file(), key());
        QCOMPARE(test::run(store.read()), Json::object());
    }

    void roundTripKeepsOrderAndNothingIsInTheClear() {
        KeyFileStore store(file(), key());
        test::run(store.write(sample()));
        // A second store object reads the file, so the result has to come from disk and not from
        // state kept by the writer.
        Json back = test::run(KeyFileStore(file(), key()).read());
        QCOMPARE(back.dump(), sample().dump());

        QByteArray raw = test::readAll(file());
        // The header is nine bytes: eight letters at indexes 0 to 7, then the version byte 1 at
        // index 8.
        QVERIFY(raw.startsWith("KVSECRET\x01"));
        QVERIFY(!raw.contains("tok-"));
        QVERIFY(!raw.contains("vpn_token"));
        QVERIFY(!raw.contains("cfg-1"));
        QVERIFY(!QFile::exists(file() + QStringLiteral(".tmp")));

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(key()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(file()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(test::readAll(key()).size(), 32);
    }

    void emptyObjectRoundTrip() {
        KeyFileStore store(file(), key());
        test::run(store.write(Json::object()));
        // The sum is 36 and the comparison is strict, so even an empty object takes at least 37
        // bytes.
        QVERIFY(test::readAll(file()).size() > 9 + 12 + 16 - 1);
        QCOMPARE(test::run(store.read()), Json::object());
    }

    void unreadableFilesReadEmpty_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("flipped ciphertext byte") << "flip";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("foreign bytes") << "foreign";
        QTest::newRow("future version") << "version";
        QTest::newRow("another user's key") << "otherKey";
        QTest::newRow("key file gone") << "noKey";
    }
    void unreadableFilesReadEmpty() {
        QFETCH(QString, damage);
        KeyFileStore store(file(), key());
        test::run(store.write(sample()));
        QByteArray raw = test::readAll(file());
        if (damage == "flip") {
            raw[raw.size() / 2] = char(raw[raw.size() / 2] ^ 0x40);
            test::writeAll(file(), raw);
        } else if (damage == "truncate") {
            // Twenty bytes keep the whole nine-byte header, so the store has to notice the short
            // remainder, not a bad start.
            test::writeAll(file(), raw.left(20));
        } else if (damage == "foreign") {
            test::writeAll(file(), QByteArray("{\"vpn_token\":\"plain\"}"));
        } else if (damage == "version") {
            raw[8] = 2;
            test::writeAll(file(), raw);
        } else if (damage == "otherKey") {
            // Another user's file: sealed under a key that is not ours.
            QString otherKey = _dir.filePath(QStringLiteral("other/secret.key"));
            KeyFileStore other(file(), otherKey);
            test::run(other.write(sample()));
            // Equal keys would let the read succeed, and the row would then prove nothing about a
            // wrong key.
            QVERIFY(test::readAll(otherKey) != test::readAll(key()));
        } else if (damage == "noKey") {
            QVERIFY(QFile::remove(key()));
        }
        QCOMPARE(test::run(store.read()), Json::object());
        // The next write replaces the unreadable file.
        test::run(store.write(Json::object({{"vpn_token", "fresh"}})));
        QCOMPARE(test::run(store.read())["vpn_token"], Json("fresh"));
    }

    void crashBeforeRenameLeavesTheOldFile() {
        KeyFileStore store(file(), key());
        test::run(store.write(sample()));
        QByteArray before = test::readAll(file());

        // The hook throws inside write, before the rename, so the new content must not have
        // reached the real path yet.
        store._beforeRename = [] { throw std::runtime_error("power lost"); };
        Json changed = Json::object({{"vpn_token", "new"}});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::run(store.write(changed)));
        QCOMPARE(test::readAll(file()), before);
        QCOMPARE(test::run(store.read()).dump(), sample().dump());

        store._beforeRename = nullptr;
        test::run(store.write(changed));
        QCOMPARE(test::run(store.read()), changed);
        QVERIFY(!QFile::exists(file() + QStringLiteral(".tmp")));
    }

    void writeFailurePropagates() {
        // The data file's parent folder does not exist; unlike a bad read, this must surface as an
        // exception, or the caller would believe the secrets were saved.
        KeyFileStore store(_dir.filePath(QStringLiteral("missing/dir/secrets.bin")), key());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::run(store.write(sample())));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
