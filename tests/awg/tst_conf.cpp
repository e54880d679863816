/*
 * Checks parseConf, which turns the text of a tunnel configuration into an AwgConf or throws an
 * AwgConfError. Table-driven tests feed it small variations of one valid file built by base(),
 * then compare either a parsed field or the error's code, key, line and message. The remaining
 * tests cover the printed form of errors, the version derived from the keys present, equality with
 * hashing, and very long lines. The tests share only constants and pure helpers, so they can run
 * in any order.
 */
#include "awg/conf.h"

#include <QTest>

#include <string>

using namespace kavro;

namespace {

// These have the form of base64 for 32 bytes: 43 characters and one "=". The error rows below
// damage copies of the first one at fixed positions, so a replacement must keep that shape.
const QString kKey1 = QStringLiteral("79s2nxKNqNUzN/UnH2GhaINsiEbcUTHo3GoEn7H65L4=");
const QString kKey2 = QStringLiteral("gGD8do9aixUl8lQJcpsWjRXE01T39ivBx+/1bKnYUjo=");
const QString kKey3 = QStringLiteral("i+GWy0RZu1qh90Qyi3VptmRQvU/ZLEnfiJrg3fS4lJA=");
const QString kKey4 = QStringLiteral("xReYpUzeJVzBrw6PpCYc9eLge1ZcFR97P3l/JdqMnyQ=");

// The parser takes bytes, and toStdString() encodes as UTF-8, so a leading U+FEFF reaches it as
// the three bytes EF BB BF.
std::string utf8(const QString& s) {
    return s.toStdString();
}

// A valid file with one extra line (or block) in each section: line 4 in [Interface], line 8
// in [Peer].
QString base(const QString& ifaceExtra, const QString& peerExtra = {}) {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.2/32\n%3\n"
                          "[Peer]\nPublicKey = %2\nAllowedIPs = 0.0.0.0/0\n%4\n")
        .arg(kKey1, kKey2, ifaceExtra, peerExtra);
}

// An absent value becomes a null QString, which QCOMPARE treats as equal to an empty one. Tests
// that care about the difference must check has_value() as well.
QString opt(const std::optional<std::string>& s) {
    return s ? QString::fromStdString(*s) : QString();
}

// Converts to QStringList so that a failed comparison prints the differing element.
QStringList list(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v)
        out << QString::fromStdString(s);
    return out;
}

} // namespace

// QtTest runs each slot once per row of the slot with the same name and "_data", and fetches the
// columns by name. A failing row does not stop the rows after it.
class TstConf : public QObject {
    Q_OBJECT

private slots:
    // One file that uses most features together: a comment before the first section, lists spread
    // over repeated keys, both separators in DNS, and two peers. It shows that values land in the
    // right section and that the second peer does not inherit from the first.
    void fullFile() {
        const QString text = QStringLiteral("# exported\n"
                                            "[Interface]\n"
                                            "PrivateKey = %1\n"
                                            "Address = 10.8.0.2/32, fd00::2/128\n"
                                            "Address = 10.9.0.2/24\n"
                                            "DNS = 1.1.1.1 8.8.8.8,dns.example # resolvers\n"
                                            "MTU = 1280\n"
                                            "ListenPort = 51820\n"
                                            "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 40\n"
                                            "S3 = 20\nS4 = 10\n"
                                            "H1 = 100-200\nH2 = 300-400\nH3 = 500\nH4 = 600\n"
                                            "\n"
                                            "[Peer]\n"
                                            "PublicKey = %2\n"
                                            "PresharedKey = %3\n"
                                            "Endpoint = [2001:db8::1]:51820\n"
                                            "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                            "PersistentKeepalive = 25\n"
                                            "[Peer]\n"
                                            "PublicKey = %4\n"
                                            "Endpoint = vpn.example.com:443\n"
                                            "AllowedIPs = 10.0.0.0/8\n"
                                            "AllowedIPs = 192.168.0.0/16\n"
                                            "PersistentKeepalive = OFF\n")
                                 .arg(kKey1, kKey2, kKey3, kKey4);
        const AwgConf conf = parseConf(utf8(text));
        const AwgInterface& iface = conf.interface;
        QCOMPARE(opt(iface.privateKey), kKey1);
        // Two Address lines give one list in file order: two entries from the first line, then one
        // from the second.
        QCOMPARE(list(iface.addresses), QStringList({"10.8.0.2/32", "fd00::2/128", "10.9.0.2/24"}));
        // Blanks and commas both separate entries, and the trailing comment is removed before
        // splitting, so "resolvers" does not become a fourth server.
        QCOMPARE(list(iface.dns), QStringList({"1.1.1.1", "8.8.8.8", "dns.example"}));
        QCOMPARE(iface.mtu, std::optional<int>(1280));
        QCOMPARE(iface.listenPort, std::optional<int>(51820));
        QCOMPARE(iface.params.jc, std::optional<std::int64_t>(4));
        QCOMPARE(iface.params.s4, std::optional<std::int64_t>(10));
        // Header values stay text because they may be ranges; "600" is a single value in the same
        // field type.
        QCOMPARE(opt(iface.params.h1), QStringLiteral("100-200"));
        QCOMPARE(opt(iface.params.h4), QStringLiteral("600"));
        // A key that is not in the file stays absent and gets no default.
        QVERIFY(!iface.params.i1);
        QCOMPARE(conf.version, AwgVersion::v20);

        QCOMPARE(conf.peers.size(), std::size_t(2));
        const AwgPeer& p1 = conf.peers[0];
        QCOMPARE(QString::fromStdString(p1.publicKey), kKey2);
        QCOMPARE(opt(p1.presharedKey), kKey3);
        QCOMPARE(opt(p1.endpoint), QStringLiteral("[2001:db8::1]:51820"));
        QCOMPARE(list(p1.allowedIps), QStringList({"0.0.0.0/0", "::/0"}));
        QCOMPARE(p1.persistentKeepalive, std::optional<int>(25));
        const AwgPeer& p2 = conf.peers[1];
        QCOMPARE(QString::fromStdString(p2.publicKey), kKey4);
        // The first peer has a preshared key, so a value here would mean state leaked from one
        // [Peer] section into the next.
        QVERIFY(!p2.presharedKey);
        QCOMPARE(opt(p2.endpoint), QStringLiteral("vpn.example.com:443"));
        QCOMPARE(list(p2.allowedIps), QStringList({"10.0.0.0/8", "192.168.0.0/16"}));
        // "OFF" is stored as an explicit 0, which differs from an absent keepalive.
        QCOMPARE(p2.persistentKeepalive, std::optional<int>(0));
    }

    // Crosses the three line endings with and without a byte order mark. The lone CR rows matter
    // because a parser that splits only at LF would see the whole file as one line.
    void lineEnds_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("eol");
        QTest::newRow("lf") << QString() << "\n";
        QTest::newRow("crlf") << QString() << "\r\n";
        QTest::newRow("cr") << QString() << "\r";
        QTest::newRow("bom lf") << QStringLiteral("\uFEFF") << "\n";
        QTest::newRow("bom crlf") << QStringLiteral("\uFEFF") << "\r\n";
        QTest::newRow("bom cr") << QStringLiteral("\uFEFF") << "\r";
    }
    void lineEnds() {
        QFETCH(QString, prefix);
        QFETCH(QString, eol);
        const QString lf = base(QStringLiteral("# note"));
        QString text = lf;
        text.replace('\n', eol);
        // Compares whole configurations, so a stray CR left at the end of any value would show up
        // as a difference.
        QCOMPARE(parseConf(utf8(prefix + text)), parseConf(utf8(lf)));

        // Blank and comment lines count: the bad key is on physical line 5.
        QString broken = QStringLiteral("\n# c\n[Interface]\n\nBogus = 1\n");
        // Four line ends come before the bad key. If CR and LF were counted separately in the CRLF
        // rows, the reported line would be 9 instead of 5.
        broken.replace('\n', eol);
        try {
            parseConf(utf8(prefix + broken));
            // QFAIL leaves the function here, so a successful parse cannot pass silently.
            QFAIL("parsed");
        } catch (const AwgConfError& e) {
            QCOMPARE(e.line, std::optional<int>(5));
        }
    }

    // Each row names one field to read back, and lists are joined with "|". An expected empty
    // string stands for a value that is absent after parsing.
    void accepted_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("header blanks") << QStringLiteral("[Interface]\nAddress = 10.0.0.1\n"
                                                         "[  Peer  ]\nPublicKey = %1")
                                              .arg(kKey2)
                                       << "address"
                                       << "10.0.0.1";
        QTest::newRow("header capitals, comment")
            << QStringLiteral("[INTERFACE] # main\nAddress = 10.0.0.1\n[peer]#x\nPublicKey = %1")
                   .arg(kKey2)
            << "address"
            << "10.0.0.1";
        // Only the first "=" separates key from value, so the rest stays in the value.
        QTest::newRow("value keeps later =") << base("DNS = a=b") << "dns"
                                             << "a=b";
        QTest::newRow("hash cuts value") << base("DNS = 9.9.9.9 # quad nine") << "dns"
                                         << "9.9.9.9";
        QTest::newRow("hash inside value") << base("DNS = 1.1.1.1#2.2.2.2") << "dns"
                                           << "1.1.1.1";
        QTest::newRow("address accumulates")
            << base("Address = 10.1.0.1/24,fd00::1/64") << "address"
            << "10.8.0.2/32|10.1.0.1/24|fd00::1/64";
        // Empty pieces between separators are skipped: the value yields one entry although it
        // holds four commas.
        QTest::newRow("address blank separators")
            << base("Address = ,, 10.1.0.1 ,\t, ") << "address"
            << "10.8.0.2/32|10.1.0.1";
        // The prefix is not checked against the address size, so /999 passes for IPv4. Its length
        // is still limited: errors_data has /1234 as a bad address.
        QTest::newRow("address prefix unchecked") << base("Address = 1.2.3.4/999") << "address"
                                                  << "10.8.0.2/32|1.2.3.4/999";
        QTest::newRow("mtu 576") << base("MTU = 576") << "mtu"
                                 << "576";
        QTest::newRow("mtu 9000") << base("MTU = 9000") << "mtu"
                                  << "9000";
        // Also shows that key names ignore case, since "mtu" overrides "MTU".
        QTest::newRow("mtu last wins") << base("MTU = 1400\nmtu = 1300") << "mtu"
                                       << "1300";
        QTest::newRow("listen port 65535") << base("ListenPort = 65535") << "listenport"
                                           << "65535";
        QTest::newRow("keepalive OFF") << base({}, "PersistentKeepalive = OFF") << "keepalive"
                                       << "0";
        // Keys match after Unicode lower-casing, which folds the Kelvin sign to "k".
        QTest::newRow("kelvin sign in key")
            << base({}, QStringLiteral("Persistent\u212Aeepalive = 7")) << "keepalive"
            << "7";
        QTest::newRow("keepalive 65535") << base({}, "PersistentKeepalive = 65535") << "keepalive"
                                         << "65535";
        QTest::newRow("endpoint bracketed")
            << base({}, "Endpoint = [2001:db8::1]:51820") << "endpoint"
            << "[2001:db8::1]:51820";
        QTest::newRow("endpoint ipv4") << base({}, "Endpoint = 203.0.113.5:65535") << "endpoint"
                                       << "203.0.113.5:65535";
        // The port is checked as a number but the endpoint is kept as written, so "00080" is not
        // shortened to 80.
        QTest::newRow("endpoint leading zeros") << base({}, "Endpoint = host:00080") << "endpoint"
                                                << "host:00080";
        // An empty value counts as if the key were not there, so it is neither 0 nor an error.
        QTest::newRow("jc empty ignored") << base("Jc =") << "jc"
                                          << "";
        QTest::newRow("jc last wins") << base("Jc = 5\nJmin = 10\nJc = 7") << "jc"
                                      << "7";
        // The empty-value rule also holds for keys that are otherwise refused: "ITime = 5" is an
        // unsupported_version error in errors_data.
        QTest::newRow("awg3 key empty") << base("ITime =\nJ1 = ") << "jc"
                                        << "";
        // A missing private key is accepted, unlike a missing Address, [Peer] or PublicKey, which
        // have error rows below.
        QTest::newRow("no private key")
            << QStringLiteral("[Interface]\nAddress = 10.0.0.1\n[Peer]\nPublicKey = %1").arg(kKey2)
            << "privatekey"
            << "";
        // Sections may come in either order, so checks for required sections have to wait until
        // the whole text is read.
        QTest::newRow("interface after peer")
            << QStringLiteral("[Peer]\nPublicKey = %1\n[Interface]\nAddress = 10.0.0.1").arg(kKey2)
            << "address"
            << "10.0.0.1";
        QTest::newRow("random trailers TRUE") << base("RandomTrailers = TRUE") << "trailers"
                                              << "true";
        QTest::newRow("random trailers 0") << base("RandomTrailers = 0") << "trailers"
                                           << "false";
    }
    void accepted() {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const AwgConf conf = parseConf(utf8(text));
        // Generic because the fields hold optionals of different integer types; an absent number
        // becomes an empty string.
        const auto num = [](const auto& v) { return v ? QString::number(*v) : QString(); };
        // A field name without a branch below leaves this empty, so a new name in the table needs
        // its own branch, or a row expecting "" would pass without testing anything.
        QString actual;
        if (field == "address")
            actual = list(conf.interface.addresses).join('|');
        else if (field == "dns")
            actual = list(conf.interface.dns).join('|');
        else if (field == "mtu")
            actual = num(conf.interface.mtu);
        else if (field == "listenport")
            actual = num(conf.interface.listenPort);
        else if (field == "keepalive")
            actual = num(conf.peers.front().persistentKeepalive);
        else if (field == "endpoint")
            actual = opt(conf.peers.front().endpoint);
        else if (field == "jc")
            actual = num(conf.interface.params.jc);
        else if (field == "privatekey")
            actual = opt(conf.interface.privateKey);
        else if (field == "trailers")
            actual = conf.interface.params.randomtrailers
                         ? (*conf.interface.params.randomtrailers ? "true" : "false")
                         : "";
        QCOMPARE(actual, expected);
    }

    void errors_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("key"); // null: absent
        QTest::addColumn<int>("line");    // -1: absent
        QTest::addColumn<QString>("message");
        const QString none;
        const QString sixty(60, 'x');
        // Each of these characters takes two bytes in UTF-8, so the 45 characters are 90 bytes.
        const QString cyr = QString(45, QChar(0x0436));

        QTest::newRow("no =") << base("Jc 5") << "syntax" << none << 4
                              << "Expected \"Key = Value\": \"Jc 5\"";
        QTest::newRow("= first") << base("= 5") << "syntax" << none << 4
                                 << "Expected \"Key = Value\": \"= 5\"";
        QTest::newRow("header with text")
            << QStringLiteral("[Interface] x\nAddress = 10.0.0.1") << "syntax" << none << 1
            << "Expected \"Key = Value\": \"[Interface] x\"";
        // Quoted text is cut to 40 characters and gets an ellipsis only when something was
        // dropped; the next row, with exactly 40, is quoted whole.
        QTest::newRow("60 characters")
            << base(sixty) << "syntax" << none << 4
            << "Expected \"Key = Value\": \"" + sixty.left(40) + QChar(0x2026) + "\"";
        QTest::newRow("40 characters") << base(sixty.left(40)) << "syntax" << none << 4
                                       << "Expected \"Key = Value\": \"" + sixty.left(40) + "\"";
        // The limit counts characters, not bytes. A cut after 40 bytes would leave only 20 of
        // these letters.
        QTest::newRow("45 cyrillic")
            << base(cyr) << "syntax" << none << 4
            << "Expected \"Key = Value\": \"" + cyr.left(40) + QChar(0x2026) + "\"";
        QTest::newRow("key outside") << QStringLiteral("\nAddress = 10.0.0.1\n[Interface]")
                                     << "syntax" << none << 2 << "Key outside of a section";
        // A repeated header is reported at its own line, and the message uses the standard
        // spelling although the text has "[interface]".
        QTest::newRow("second interface")
            << base("[interface]") << "syntax" << none << 4 << "Duplicate [Interface] section";
        QTest::newRow("unknown section")
            << base("[ Tunnel ]") << "syntax" << none << 4 << "Unknown section [Tunnel]";
        QTest::newRow("itime") << base("ITime = 5") << "unsupported_version"
                               << "ITime" << 4
                               << "ITime belongs to AmneziaWG 3, which is not supported";
        // The error keeps "j1" as the file spells it, while the "jmin negative" row below gets the
        // standard "Jmin".
        QTest::newRow("j1") << base("j1 = 0") << "unsupported_version"
                            << "j1" << 4 << "j1 belongs to AmneziaWG 3, which is not supported";
        QTest::newRow("PostUp") << base("PostUp = echo hi") << "unknown_key"
                                << "PostUp" << 4 << "Unknown key PostUp in [Interface]";
        // Endpoint is a valid key, but only in [Peer]; the row for Jc in [Peer] checks the
        // opposite direction.
        QTest::newRow("peer key in interface")
            << base("Endpoint = a:1") << "unknown_key"
            << "Endpoint" << 4 << "Unknown key Endpoint in [Interface]";
        QTest::newRow("unknown peer key") << base({}, "Jc = 1") << "unknown_key"
                                          << "Jc" << 8 << "Unknown key Jc in [Peer]";
        // The length stays 44, so only a check on where the padding stands can reject this. The
        // replacement works on a copy and leaves the constant alone.
        QTest::newRow("private key inner =")
            << base("PrivateKey = " + QString(kKey1).replace(10, 1, '=')) << "invalid_value"
            << "PrivateKey" << 4 << "PrivateKey must be a base64 key of 32 bytes";
        // The last character before the padding carries four data bits and two bits that must be
        // zero. "B" has value 1, which sets one of those two, so a lenient decoder would accept
        // the key and this parser must not.
        QTest::newRow("private key low bits")
            << base("PrivateKey = " + QString(kKey1).replace(42, 1, 'B')) << "invalid_value"
            << "PrivateKey" << 4 << "PrivateKey must be a base64 key of 32 bytes";
        // The first address in the list is good; one bad entry rejects the line, and the message
        // names that entry alone.
        QTest::newRow("address host")
            << base("Address = 10.0.0.3, vpn.example.com") << "invalid_value"
            << "Address" << 4 << "Bad address \"vpn.example.com\"";
        QTest::newRow("address long prefix") << base("Address = 10.0.0.3/1234") << "invalid_value"
                                             << "Address" << 4 << "Bad address \"10.0.0.3/1234\"";
        QTest::newRow("mtu 575") << base("MTU = 575") << "invalid_value"
                                 << "MTU" << 4 << "MTU must be an integer 576..9000";
        QTest::newRow("mtu 9001") << base("MTU = 9001") << "invalid_value"
                                  << "MTU" << 4 << "MTU must be an integer 576..9000";
        // A leading plus is refused although many integer parsers allow it.
        QTest::newRow("mtu sign") << base("MTU = +1400") << "invalid_value"
                                  << "MTU" << 4 << "MTU must be an integer 576..9000";
        // Too large for a 64-bit integer; it must end in the normal range message and must not
        // wrap into the valid range.
        QTest::newRow("mtu huge") << base("MTU = 99999999999999999999999") << "invalid_value"
                                  << "MTU" << 4 << "MTU must be an integer 576..9000";
        QTest::newRow("port 0") << base("ListenPort = 0") << "invalid_value"
                                << "ListenPort" << 4 << "ListenPort must be 1..65535";
        QTest::newRow("port 65536") << base("ListenPort = 65536") << "invalid_value"
                                    << "ListenPort" << 4 << "ListenPort must be 1..65535";
        QTest::newRow("jc word") << base("Jc = five") << "invalid_value"
                                 << "Jc" << 4 << "Jc must be an integer, got \"five\"";
        QTest::newRow("jmin negative") << base("jmin = -3") << "invalid_value"
                                       << "Jmin" << 4 << "Jmin must be an integer, got \"-3\"";
        // U+FF11 is a digit in Unicode but not in ASCII, so a digit test based on Unicode classes
        // would wrongly accept it.
        QTest::newRow("s3 fullwidth digit")
            << base(QStringLiteral("S3 = \uFF11")) << "invalid_value"
            << "S3" << 4 << QStringLiteral("S3 must be an integer, got \"\uFF11\"");
        QTest::newRow("hpk") << base("HeaderProtectionKey = abc") << "invalid_value"
                             << "HeaderProtectionKey" << 4
                             << "HeaderProtectionKey must be a base64 key of 32 bytes";
        QTest::newRow("trailers") << base("RandomTrailers = yes") << "invalid_value"
                                  << "RandomTrailers" << 4 << "RandomTrailers must be on or off";
        // base() already has a valid PublicKey in this peer, so a later occurrence is checked too.
        QTest::newRow("public key")
            << base({}, "PublicKey = abc") << "invalid_value"
            << "PublicKey" << 8 << "PublicKey must be a base64 key of 32 bytes";
        // The extra "=" makes 45 characters, one too many for a 32-byte key.
        QTest::newRow("psk") << base({}, "PresharedKey = " + kKey1 + "=") << "invalid_value"
                             << "PresharedKey" << 8
                             << "PresharedKey must be a base64 key of 32 bytes";
        const QString endpointMessage = "Endpoint must be host:port (IPv6 in brackets)";
        // Covers IPv6 without brackets, ports that are zero, too big, six digits long or followed
        // by text, missing or empty parts, a blank in the host, and bracket contents that are not
        // plain IPv6, including a zone suffix. All give the same message.
        for (const char* bad :
             {"2001:db8::1:51820", "host:0", "host:70000", "host:123456", "host", "[::1]", "[]:1",
              "my host:1", "host:", ":1", "[::g]:1", "[fe80::1%eth0]:1", "[::1]:1x", "a]:1"}) {
            QTest::newRow(qPrintable(QStringLiteral("endpoint %1").arg(bad)))
                << base({}, QStringLiteral("Endpoint = ") + bad) << "invalid_value"
                << "Endpoint" << 8 << endpointMessage;
        }
        QTest::newRow("allowed host")
            << base({}, "AllowedIPs = ::/0, example.com") << "invalid_value"
            << "AllowedIPs" << 8 << "Bad network \"example.com\"";
        const QString keepaliveMessage = "PersistentKeepalive must be 0..65535 or off";
        // Covers both sides of the range, a word that is not the accepted one, and "of", which
        // would pass if a prefix of "off" were enough.
        for (const char* bad : {"-1", "65536", "never", "of"}) {
            QTest::newRow(qPrintable(QStringLiteral("keepalive %1").arg(bad)))
                << base({}, QStringLiteral("PersistentKeepalive = ") + bad) << "invalid_value"
                << "PersistentKeepalive" << 8 << keepaliveMessage;
        }
        // The value is above the 64-bit signed maximum of 9223372036854775807, yet it consists of
        // digits. It therefore gets the range message and not "must be an integer", and the error
        // points at the Jc line although another key follows.
        QTest::newRow("jc 20 digits")
            << base("Jc = 12345678901234567890\nJmin = 1") << "invalid_value"
            << "Jc" << 4 << "Jc must be in 0..65535";
        QTest::newRow("jmax 1280 line") << base("\nJmax = 1280") << "invalid_value"
                                        << "Jmax" << 5
                                        << "Jmax must be below 1280 (default MTU), otherwise junk "
                                           "packets fragment";
        QTest::newRow("i1 line") << base("I1 = <b 0x01>\nI2 = <x>") << "invalid_value"
                                 << "I2" << 5 << "unknown tag <x>";
        // With no section at all there is no line to point to, hence -1.
        QTest::newRow("empty text") << QString() << "missing_key"
                                    << "Interface" << -1 << "No [Interface] section";
        QTest::newRow("no interface")
            << QStringLiteral("[Peer]\nPublicKey = %1").arg(kKey2) << "missing_key"
            << "Interface" << -1 << "No [Interface] section";
        QTest::newRow("no address")
            << QStringLiteral("\n[Interface]\nAddress =\n[Peer]\nPublicKey = %1").arg(kKey2)
            << "missing_key"
            << "Address" << 2 << "Address is required in [Interface]";
        QTest::newRow("no peer") << QStringLiteral("[Interface]\nAddress = 10.0.0.1")
                                 << "missing_key"
                                 << "Peer" << -1 << "At least one [Peer] is required";
        // The first peer lacks the key and the second has one; each peer is checked separately and
        // the error gives the line of the first peer's header.
        QTest::newRow("peer without key")
            << QStringLiteral("[Interface]\nAddress = 10.0.0.1\n[Peer]\nEndpoint = a:1\n"
                              "[Peer]\nPublicKey = %1")
                   .arg(kKey2)
            << "missing_key"
            << "PublicKey" << 3 << "PublicKey is required in [Peer]";
        QTest::newRow("later peer without key")
            << base({}, "[Peer]\nAllowedIPs = 10.0.0.0/8") << "missing_key"
            << "PublicKey" << 8 << "PublicKey is required in [Peer]";
    }
    void errors() {
        QFETCH(QString, text);
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(int, line);
        QFETCH(QString, message);
        try {
            parseConf(utf8(text));
            QFAIL("parsed");
        } catch (const AwgConfError& e) {
            QCOMPARE(QString::fromUtf8(tagOf(e.code)), code);
            QCOMPARE(opt(e.key), key);
            // The comparison above cannot tell an absent key from an empty one, so presence is
            // checked separately.
            QCOMPARE(e.key.has_value(), !key.isNull());
            QCOMPARE(e.line.value_or(-1), line);
            QCOMPARE(QString::fromStdString(e.message), message);
        }
    }

    // Builds errors directly to cover the four combinations of key and line. A null key and a
    // negative line stand for absent parts, which must disappear from the text together with their
    // commas.
    void errorText_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("key and line") << int(AwgConfErrorCode::missingKey) << "PublicKey" << 7
                                      << "AwgConfError(missing_key, PublicKey, line 7): msg";
        QTest::newRow("key only") << int(AwgConfErrorCode::unsupportedVersion) << "Peer" << -1
                                  << "AwgConfError(unsupported_version, Peer): msg";
        QTest::newRow("line only") << int(AwgConfErrorCode::syntax) << QString() << 3
                                   << "AwgConfError(syntax, line 3): msg";
        QTest::newRow("neither") << int(AwgConfErrorCode::badVpnUrl) << QString() << -1
                                 << "AwgConfError(bad_vpn_url): msg";
        QTest::newRow("invalid value") << int(AwgConfErrorCode::invalidValue) << "MTU" << 1
                                       << "AwgConfError(invalid_value, MTU, line 1): msg";
        QTest::newRow("unknown key") << int(AwgConfErrorCode::unknownKey) << "X" << 2
                                     << "AwgConfError(unknown_key, X, line 2): msg";
    }
    void errorText() {
        QFETCH(int, code);
        QFETCH(QString, key);
        QFETCH(int, line);
        QFETCH(QString, expected);
        const AwgConfError e(static_cast<AwgConfErrorCode>(code), "msg",
                             key.isNull() ? std::nullopt : std::optional(key.toStdString()),
                             line < 0 ? std::nullopt : std::optional(line));
        // toString() and what() must give the same text, so a generic handler for std::exception
        // logs the full details.
        QCOMPARE(QString::fromStdString(e.toString()), expected);
        QCOMPARE(QString::fromUtf8(e.what()), expected);
    }

    void errorTextOfParse() {
        try {
            parseConf(utf8(QStringLiteral("[Interface]\nAddress = 1.2.3.4\n[Peer]\n\n\n\n")));
            QFAIL("parsed");
        } catch (const AwgConfError& e) {
            QCOMPARE(QString::fromStdString(e.toString()),
                     QStringLiteral("AwgConfError(missing_key, PublicKey, line 3): "
                                    "PublicKey is required in [Peer]"));
        }
    }

    // The version is not written in the file; it follows from the keys present. The rows go from
    // no extra keys to the newest set, and each one adds or changes what separates it from the one
    // before.
    void versions_data() {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("tag");
        const QString awg10 = "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 40\n"
                              "H1 = 1234567\nH2 = 2234567\nH3 = 3234567\nH4 = 4234567";
        QTest::newRow("wireguard") << QString() << "wg";
        QTest::newRow("awg 1.0") << awg10 << "1.0";
        // Same keys as the row above plus I1 and I2, which alone raise the version from 1.0 to
        // 1.5.
        QTest::newRow("awg 1.5") << awg10 + "\nI1 = <b 0xc200000001><r 16><t>\nI2 = <rc 8>"
                                 << "1.5";
        // Here S3 and S4 are present and the H values are ranges; I1 is present too but does not
        // hold the result at 1.5.
        QTest::newRow("awg 2.0") << "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 40\nS3 = 20\n"
                                    "S4 = 10\nH1 = 100000-200000\nH2 = 300000-400000\n"
                                    "H3 = 500000-600000\nH4 = 700000-800000\nI1 = <r 32>"
                                 << "2.0";
        // HeaderProtectionKey and RandomTrailers are accepted and decide the version, while ITime
        // and J1 are refused in errors_data.
        QTest::newRow("awg 3.1") << "S1 = 15\nS2 = 40\nS3 = 20\nS4 = 12\nHeaderProtectionKey = " +
                                        kKey3 + "\nRandomTrailers = on"
                                 << "3.1";
    }
    void versions() {
        QFETCH(QString, extra);
        QFETCH(QString, tag);
        QCOMPARE(QString::fromUtf8(tagOf(parseConf(utf8(base(extra))).version)), tag);
    }

    void equalityAndHash() {
        const AwgConf a = parseConf(utf8(base("Jc = 3\nDNS = 1.1.1.1")));
        // Differs from the first text in key case, spacing, a comment and line ends, none of which
        // may affect equality or the hash.
        QString variant = base("jc = 3 # three\ndns=1.1.1.1");
        variant.replace('\n', "\r\n");
        const AwgConf b = parseConf(utf8(variant));
        QVERIFY(a == b);
        QCOMPARE(a.hash(), b.hash());

        const AwgConf c = parseConf(utf8(base("Jc = 4\nDNS = 1.1.1.1")));
        QVERIFY(!(a == c));
        QVERIFY(a.hash() != c.hash());
        // Only the peer differs from the first configuration, so the peer hashes must differ while
        // the interface hashes stay equal.
        const AwgConf d = parseConf(utf8(base("Jc = 3\nDNS = 1.1.1.1", "Endpoint = h:1")));
        QVERIFY(!(a == d));
        QVERIFY(a.peers.front().hash() != d.peers.front().hash());
        QCOMPARE(a.interface.hash(), d.interface.hash());
    }

    // A single huge line of separators, alone or as a value, must still give the plain result.
    void hugeLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result"); // version tag, or the error code and key
        // With 262144 characters, a scan that starts again at each separator would need about 34
        // billion steps, so quadratic work shows up as a test that hardly ends.
        const int n = 256 * 1024;
        const QString blanks(n, ' ');
        const QString commas(n, ',');
        const QString angles(n, '<');
        QTest::newRow("blanks") << blanks << "missing_key Interface";
        // Commas are not blanks outside a value, so this is a line without "=". A syntax error has
        // no key, so the code stands alone.
        QTest::newRow("commas") << commas << "syntax";
        QTest::newRow("angles") << angles << "syntax";
        // U+3000 is the ideographic space; the parser must treat it as blank, or this line would
        // be a syntax error.
        QTest::newRow("tabs and blanks")
            << QString(n / 2, QChar(0x3000)) + blanks << "missing_key Interface";
        // Both sides of the address are filled with separators, so skipping must be cheap at the
        // start and at the end of the value.
        QTest::newRow("address commas")
            << base("Address = " + commas + "10.0.0.9" + commas) << "wg";
        QTest::newRow("address blanks") << base("Address =" + blanks + "10.0.0.9" + blanks) << "wg";
        // The value contains no entry at all, which is allowed for DNS.
        QTest::newRow("dns mixed")
            << base("DNS = " + QString(n / 2, ' ') + QString(n / 2, ',')) << "wg";
        // An unclosed tag and, in the next row, one closed only at the very end: searching for ">"
        // again from each "<" would be quadratic.
        QTest::newRow("i1 angles") << base("I1 = " + angles) << "invalid_value I1";
        QTest::newRow("i1 angles closed") << base("I1 = " + angles + ">") << "invalid_value I1";
        // The error carries the whole key, so the expected result is equally long and no
        // shortening is applied to it.
        QTest::newRow("key of angles") << base(angles + " = 1") << "unknown_key " + angles;
        // Commas are legal host characters in an endpoint.
        QTest::newRow("endpoint commas") << base({}, "Endpoint = " + commas + ":1") << "wg";
    }
    // One column serves both outcomes: a parse yields the version tag, an exception the code and,
    // if present, the key. A parse where an error was expected fails the comparison, so no QFAIL
    // is needed.
    void hugeLines() {
        QFETCH(QString, text);
        QFETCH(QString, result);
        try {
            const AwgConf conf = parseConf(utf8(text));
            QCOMPARE(QString::fromUtf8(tagOf(conf.version)), result);
        } catch (const AwgConfError& e) {
            QString actual = QString::fromUtf8(tagOf(e.code));
            if (e.key)
                actual += ' ' + QString::fromStdString(*e.key);
            QCOMPARE(actual, result);
        }
    }
};

QTEST_MAIN(TstConf)
#include "tst_conf.moc"
