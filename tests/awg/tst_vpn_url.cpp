#include "awg/types.h"
#include "awg/vpn_url.h"

#include <QTest>

#include <sys/resource.h>
#include <zlib.h>

using namespace kavro;

namespace {

// Begins with [Interface], which is what lets a payload pass as a plain config instead of JSON.
const QByteArray kConf = "[Interface]\nPrivateKey = 79v9ndUPeJWiM/WbU2KuzFJbwAqkJVOf4GkNe3Q27E9=\n"
                         "Address = 10.8.0.2/32\n\n[Peer]\n"
                         "PublicKey = gGD8do9aixUl8lQJcpsWjRXE01T39ivBx+/1bKnYUjo=\n"
                         "Endpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n";

QByteArray beLength(quint32 n) {
    QByteArray out(4, '\0');
    // Most significant byte first, as qCompress writes it: 2048 becomes the bytes 0, 0, 8, 0.
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out;
}

// Length header and zlib stream; `declared` overrides the true length.
QByteArray packed(const QByteArray& payload, qint64 declared = -1) {
    QByteArray stream = qCompress(payload, 9).mid(4); // qCompress adds its own length header
    // Any negative value stands for the true size. The parameter is 64 bits wide so that
    // 0xFFFFFFFF can be passed as a positive number before it is cut to the four header bytes.
    return beLength(quint32(declared < 0 ? payload.size() : declared)) + stream;
}

QString key(const QByteArray& bytes) {
    // The prefix is six characters long, which is why the rows use mid(6) to remove it and
    // subtract 6 from lengths.
    return "vpn://" + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding |
                                                         QByteArray::OmitTrailingEquals));
}

QByteArray json(const QByteArray& containers) {
    return "{\"containers\": " + containers + "}";
}

QByteArray quoted(const QByteArray& text) {
    QByteArray out = text;
    // Backslashes go first; otherwise those added for quotes and newlines would be doubled in
    // turn. The function can be applied to its own result, which is how a JSON text inside a JSON
    // string is built below.
    out.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n");
    return '"' + out + '"';
}

// A zlib stream that inflates to 1 GiB of zeros (about 1 MiB compressed).
QByteArray zlibBomb() {
    // Zeroed fields make zlib use its default allocator, and deflateInit reads them, so the braces
    // are needed.
    z_stream zs{};
    deflateInit(&zs, 9);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    QByteArray buf(1 << 16, '\0');
    // 1024 rounds feed 1 MiB each, and one more round without input finishes the stream.
    for (int i = 0; i <= 1024; ++i) {
        const bool last = i == 1024;
        // The cast is needed for zlib's non-const input pointer; deflate only reads from it.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = last ? 0 : uInt(zeros.size());
        // A completely filled buffer means that more output may be waiting, so the same input is
        // continued until some space is left over.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf.data());
            zs.avail_out = uInt(buf.size());
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf.constData(), buf.size() - int(zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Inflates through a small reused buffer and counts the bytes, stopping at `cap`; -1 for a
// broken stream.
qint64 inflatedSize(const QByteArray& stream, qint64 cap) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    zs.avail_in = uInt(stream.size());
    QByteArray buf(1 << 16, '\0');
    qint64 total = 0;
    int rc = Z_OK;
    // The cap is tested between calls, so the total can pass it by less than one 64 KiB buffer.
    // With a cap of 16 MiB and full buffers it stops after exactly 256 rounds.
    while (rc == Z_OK && total < cap) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = uInt(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        total += buf.size() - int(zs.avail_out);
    }
    inflateEnd(&zs);
    // Z_OK means that the cap ended the loop, Z_STREAM_END that the stream was complete. A stream
    // cut short runs out of input, gives another code and so yields -1.
    return rc == Z_OK || rc == Z_STREAM_END ? total : -1;
}

long maxRssKiB() {
    rusage usage{};
    // ru_maxrss is the peak for the process so far, in KiB on Linux. It does not fall when memory
    // is freed, so a difference between two readings shows even a short-lived allocation.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class TstVpnUrl : public QObject {
    Q_OBJECT

private slots:
    void decodes_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("expected");
        const QString normal = key(packed(kConf));
        QTest::newRow("compressed config") << normal << kConf;
        QTest::newRow("capital prefix") << "VPN://" + normal.mid(6) << kConf;
        QTest::newRow("mixed-case prefix") << "Vpn://" + normal.mid(6) << kConf;
        QTest::newRow("no prefix") << normal.mid(6) << kConf;
        QTest::newRow("blanks around") << "  \t" + normal + " \r\n" << kConf;
        QString broken = normal;
        // Works from the end to the front so that an insertion does not move the places still to
        // come. Stopping above 8 keeps the six-character prefix whole.
        for (int i = broken.size() - 10; i > 8; i -= 10)
            broken.insert(i, i % 20 ? "\n" : " \r\n\t");
        QTest::newRow("line breaks inside") << broken << kConf;

        // The raw path with the standard alphabet: runs of five ">" and "?" hold an aligned
        // group of three, which encodes to "Pj4+" and "Pz8/"; the length leaves padding.
        QByteArray symbols = kConf + "# >>>>> ?????\n";
        // A length divisible by three encodes without padding, so one more newline is added in
        // that case and the text ends in "=".
        while (symbols.size() % 3 == 0)
            symbols += '\n';
        const QString standard = "vpn://" + QString::fromLatin1(symbols.toBase64());
        // Checks the test data itself: without these characters the standard alphabet would look
        // the same as the URL one and the rows would prove nothing.
        QVERIFY(standard.contains('+') && standard.contains('/') && standard.endsWith('='));
        QTest::newRow("standard alphabet and padding") << standard << symbols;
        // Padding signs are dropped wherever they stand, not just at the end.
        QTest::newRow("padding in the middle")
            << "vpn://" + QString::fromLatin1(symbols.toBase64()).insert(20, "==") << symbols;

        // Three consecutive lengths cover the possible remainders of unpadded base64, which are 0,
        // 2 and 3. A remainder of 1 cannot come from whole bytes.
        for (int extra = 0; extra < 3; ++extra) {
            const QByteArray raw = kConf + QByteArray(extra, '\n');
            const QString k = key(raw);
            QTest::newRow(qPrintable(QStringLiteral("raw, %1 mod 4").arg((k.size() - 6) % 4)))
                << k << raw;
        }
        QTest::newRow("bom removed") << key(packed("\xEF\xBB\xBF" + kConf)) << kConf;
        // Leading blanks and the case of the section name do not matter for recognising a config,
        // but the text is returned as it was.
        QTest::newRow("leading blanks kept")
            << key(packed(" \n\t[interface]\nx")) << QByteArray(" \n\t[interface]\nx");
        // Each broken sequence becomes one U+FFFD: the lone FF, the C3 without its second byte,
        // and the E2 82 cut short. The bracket after C3 is valid and must survive.
        QTest::newRow("malformed utf-8 replaced") << key("[Interface]\n# \xFF\xC3(\xE2\x82\n")
                                                  << QByteArray("[Interface]\n# \xEF\xBF\xBD"
                                                                "\xEF\xBF\xBD(\xEF\xBF\xBD\n");

        // Here last_config is a string that itself contains JSON, hence the two levels of quoting.
        // The awg variant below has it as a plain object, and both shapes must be read.
        const QByteArray wgOnly = "{\"wireguard\": {\"last_config\": " +
                                  quoted("{\"config\": " + quoted("[Interface]\nwg") + "}") + "}}";
        const QByteArray awg = "{\"awg\": {\"last_config\": {\"config\": \"[Interface]\\nawg\"}}}";
        // The wireguard container comes first in the array, so taking the first match would return
        // the wrong config.
        QTest::newRow("awg before wireguard")
            << key(packed(json("[" + wgOnly + ", " + awg + "]"))) << QByteArray("[Interface]\nawg");
        QTest::newRow("wireguard only")
            << key(packed(json("[" + wgOnly + "]"))) << QByteArray("[Interface]\nwg");
        // A last_config that does not parse is passed over and the search goes on; it does not
        // make the whole string invalid.
        QTest::newRow("broken last_config skipped")
            << key(packed(json("[{\"awg\": {\"last_config\": \"{broken\"}}, " + awg + "]")))
            << QByteArray("[Interface]\nawg");
        // An awg entry without a usable config does not block the fallback to wireguard.
        QTest::newRow("config without [Interface] skipped")
            << key(packed(json("[{\"awg\": {\"last_config\": {\"config\": \"Address = 1\"}}}, " +
                               wgOnly + "]")))
            << QByteArray("[Interface]\nwg");
        // Puts a wrong type at each level in turn: container, protocol entry, last_config and
        // config. The good entry at the end must still be found.
        QTest::newRow("odd containers skipped")
            << key(packed(json("[1, \"awg\", {\"awg\": 5}, {\"awg\": {}}, {\"awg\": "
                               "{\"last_config\": 7}}, {\"awg\": {\"last_config\": {\"config\": "
                               "3}}}, " +
                               awg + "]")))
            << QByteArray("[Interface]\nawg");
        // Inside a container the section may appear anywhere in the text, whereas a bare config
        // has to begin with it.
        QTest::newRow("interface anywhere, any case")
            << key(packed(
                   json("[{\"awg\": {\"last_config\": {\"config\": \"# x\\n[INTERFACE]\"}}}]")))
            << QByteArray("# x\n[INTERFACE]");
        QTest::newRow("uncompressed json")
            << key(json("[" + awg + "]") + "  ") << QByteArray("[Interface]\nawg");

        // The largest accepted declared size: 4 MiB.
        const QByteArray big = kConf + QByteArray(4 * 1024 * 1024 - kConf.size(), ' ');
        QTest::newRow("4 MiB payload") << key(packed(big)) << big;
    }
    void decodes() {
        QFETCH(QString, key);
        QFETCH(QByteArray, expected);
        QCOMPARE(decodeVpnUrl(key.toStdString()), expected.toStdString());
    }

    void rejects_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        const QString neither = "vpn:// payload is neither a config nor AmneziaVPN JSON";
        const QString brokenJson = "vpn:// contains broken JSON";
        const QString noConfig = "vpn:// has no AmneziaWG/WireGuard config inside";
        const QString badBase64 = "vpn:// is not valid base64url";

        QTest::newRow("empty") << ""
                               << "Empty vpn:// string";
        // Once the blanks and the prefix are gone nothing remains, which counts as empty and not
        // as bad base64.
        QTest::newRow("prefix only") << "  VPN://  \n"
                                     << "Empty vpn:// string";
        // The fifth character carries only 6 bits, too few for a byte, so a length of 4n+1 cannot
        // be valid.
        QTest::newRow("4n+1") << "vpn://AAAAA" << badBase64;
        // Eight characters look like a full length; the check only catches this if padding is
        // removed first.
        QTest::newRow("4n+1 after padding removed") << "vpn://AAAAA===" << badBase64;
        QTest::newRow("bad character") << "vpn://AB*D" << badBase64;
        QTest::newRow("dot") << "vpn://AB.D" << badBase64;
        QTest::newRow("non-ascii") << QStringLiteral("vpn://ABC\u00E9") << badBase64;
        // The declared size must match exactly. One byte more or less makes the payload count as
        // raw bytes, and those start with the length header, not with a config or JSON.
        QTest::newRow("length mismatch") << key(packed(kConf, kConf.size() + 1)) << neither;
        QTest::newRow("length short") << key(packed(kConf, kConf.size() - 1)) << neither;
        // Cuts off the four checksum bytes of the zlib stream and two more before them.
        QTest::newRow("truncated stream") << key(packed(kConf).chopped(6)) << neither;
        QTest::newRow("comment first") << key(packed("# mine\n" + kConf)) << neither;
        QTest::newRow("text") << key("hello") << neither;
        // As long as a length header with no stream behind it, so nothing may be read past the
        // fourth byte.
        QTest::newRow("four bytes") << key("[Int") << neither;
        QTest::newRow("broken json") << key(packed("{\"containers\": [")) << brokenJson;
        QTest::newRow("json with trailing text") << key(packed("{} x")) << brokenJson;
        QTest::newRow("json no containers") << key(packed("{}")) << noConfig;
        QTest::newRow("containers not array") << key(packed(json("{}"))) << noConfig;
        QTest::newRow("other protocol")
            << key(packed(
                   json("[{\"openvpn\": {\"last_config\": {\"config\": \"[Interface]\"}}}]")))
            << noConfig;
        QTest::newRow("no [Interface]")
            << key(packed(json("[{\"awg\": {\"last_config\": {\"config\": \"[Peer]\"}}}]")))
            << noConfig;

        // Nesting: 512 levels are parsed, deeper input counts as broken.
        const QByteArray deep512 = "{\"a\": " + QByteArray(511, '[') + QByteArray(511, ']') + "}";
        const QByteArray deep513 = "{\"a\": " + QByteArray(512, '[') + QByteArray(512, ']') + "}";
        QTest::newRow("512 levels") << key(packed(deep512)) << noConfig;
        QTest::newRow("513 levels") << key(packed(deep513)) << brokenJson;
        // Brackets inside a string are not nesting. The escaped quote at the end tests that a
        // depth count does not take it for the end of the string.
        QTest::newRow("brackets in strings")
            << key(packed("{\"a\": \"" + QByteArray(100000, '[') + "\\\"\"}")) << noConfig;
        // About a million open brackets; a parser that recursed once for each could run out of
        // stack, so the depth has to be limited before or during parsing.
        QTest::newRow("nesting bomb")
            << key(packed("{\"a\":" + QByteArray(1 << 20, '['))) << brokenJson;
        // The depth limit must hold for the inner JSON too. There a failure just skips the
        // container, so the message is the one for no config.
        QTest::newRow("nesting bomb in last_config")
            << key(packed(
                   json("[{\"awg\": {\"last_config\": \"" + QByteArray(1 << 20, '[') + "\"}}]")))
            << noConfig;

        // Declared sizes above 4 MiB are not the compressed shape: the raw bytes are used.
        const QByteArray big = kConf + QByteArray(4 * 1024 * 1024 + 1 - kConf.size(), ' ');
        // The header tells the truth here, so it is the size limit and not a mismatch that refuses
        // it.
        QTest::newRow("4 MiB + 1 payload") << key(packed(big)) << neither;
        QTest::newRow("declared 4 GiB") << key(packed(kConf, 0xFFFFFFFFLL)) << neither;
    }
    void rejects() {
        QFETCH(QString, key);
        QFETCH(QString, message);
        try {
            decodeVpnUrl(key.toStdString());
            QFAIL("decoded");
        } catch (const AwgConfError& e) {
            QCOMPARE(e.code, AwgConfErrorCode::badVpnUrl);
            // The error concerns the string as a whole, so neither a key nor a line is filled in.
            QVERIFY(!e.key);
            QVERIFY(!e.line);
            QCOMPARE(QString::fromStdString(e.message), message);
        }
    }

    // A stream that would inflate to 1 GiB under a plausible declared size is not inflated
    // past that size: it falls back to the raw bytes without ever holding the bomb.
    void zipBomb_data() {
        // 2 KiB and 4 MiB are allowed sizes that the stream overruns. 1 GiB is its true length and
        // must be refused by the limit alone.
        QTest::addColumn<quint32>("declared");
        QTest::newRow("declared 2 KiB") << quint32(2048);
        QTest::newRow("declared 4 MiB") << quint32(4 * 1024 * 1024);
        QTest::newRow("declared 1 GiB") << quint32(1u << 30);
    }
    void zipBomb() {
        QFETCH(quint32, declared);
        // Static because the function runs once for each row and deflating 1 GiB of zeros takes
        // time.
        static const QByteArray bomb = zlibBomb();
        QVERIFY(bomb.size() < 2 * 1024 * 1024);
        // A sound stream that goes on well past the 4 MiB cap (it holds 1 GiB of zeros).
        QCOMPARE(inflatedSize(bomb, 16 << 20), qint64(16) << 20);

        // Read after the bomb has been built, so the memory used for making it is already part of
        // the peak.
        const long before = maxRssKiB();
        try {
            decodeVpnUrl(key(beLength(declared) + bomb).toStdString());
            QFAIL("decoded");
        } catch (const AwgConfError& e) {
            QCOMPARE(QString::fromStdString(e.message),
                     QStringLiteral("vpn:// payload is neither a config nor AmneziaVPN JSON"));
        }
        // Raw fallback plus at most the 4 MiB cap; inflating the bomb would need 1 GiB.
        QVERIFY2(maxRssKiB() - before < 128 * 1024,
                 qPrintable(QString::number(maxRssKiB() - before)));
    }
};

QTEST_MAIN(TstVpnUrl)
#include "tst_vpn_url.moc"
