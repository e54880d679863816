/*
 * Checks AwgParams, a record of optional parameters, from its creation out of a key/value map to
 * validation and version detection. validateAwgParams returns a list of issues and the tests
 * compare the complete list, so both the wording and the order of the rules are fixed.
 * detectAwgVersion looks at which parameters are present and in what form, not at whether they are
 * valid. The remaining tests cover lookup by key, equality and hashing, where an absent value must
 * stay distinct from a present one such as false.
 */
#include "awg/conf.h"
#include "awg/params.h"

#include <QTest>

using namespace kavro;

// Lets AwgParams be a column type for addColumn and QFETCH. The macro has to stand outside any
// namespace and before the first use of the type in a table.
Q_DECLARE_METATYPE(kavro::AwgParams)

namespace {

// 44 base64 characters with one padding sign, which makes 32 bytes, so it passes the key format
// check and the rows using it test only the other rules.
const std::string kHpk = "IeHPzEVlZC7K9oaebaMImgxLbyc7Hu/8dzta1NZWOgs=";

// A parameter set from key/value pairs, as the parser hands them over.
AwgParams P(std::initializer_list<std::pair<const std::string, AwgParamValue>> values) {
    // The pairs have the value type of a std::map with string keys, const key included, so the
    // braces at the call sites can be passed on as a map.
    return AwgParams::fromMap(values);
}

// Each line has the form "AwgParamIssue(key, code): message", so one string comparison covers all
// three fields, and the list comparison covers their order.
QStringList texts(const std::vector<AwgParamIssue>& issues) {
    QStringList out;
    for (const auto& issue : issues)
        out << QString::fromStdString(issue.toString());
    return out;
}

} // namespace

class TstParams : public QObject {
    Q_OBJECT

private slots:
    void validate_data() {
        QTest::addColumn<AwgParams>("params");
        QTest::addColumn<QStringList>("issues");
        const QString jmaxLimit = "AwgParamIssue(Jmax, range): Jmax must be below 1280 (default "
                                  "MTU), otherwise junk packets fragment";

        QTest::newRow("empty") << AwgParams{} << QStringList{};
        // Passes each rule: the first two handshake sizes are 148 + 15 = 163 and 92 + 40 = 132,
        // and the headers start right above the reserved types 1..4.
        QTest::newRow("typical") << P({{"jc", 4},
                                       {"jmin", 40},
                                       {"jmax", 70},
                                       {"s1", 15},
                                       {"s2", 40},
                                       {"h1", "5"},
                                       {"h2", "6"},
                                       {"h3", "7"},
                                       {"h4", "8"}})
                                 << QStringList{};
        QTest::newRow("jmax 1279") << P({{"jmax", 1279}}) << QStringList{};
        QTest::newRow("jmax 1280") << P({{"jmax", 1280}}) << QStringList{jmaxLimit};
        // Equal bounds are a valid interval; only a Jmin above Jmax is an order issue.
        QTest::newRow("jmin equals jmax") << P({{"jmin", 50}, {"jmax", 50}}) << QStringList{};
        QTest::newRow("jmin above jmax")
            << P({{"jmin", 100}, {"jmax", 50}})
            << QStringList{"AwgParamIssue(Jmin, order): Jmin must not exceed Jmax"};
        // Jmax 65535 is inside the general range but above the packet limit, and that issue comes
        // after all the plain range issues. Jmin is larger than Jmax here, yet no order issue
        // appears because Jmin has already failed its range check. The S4 value needs 64 bits, so
        // a narrowing conversion before the check could hide it.
        QTest::newRow("ranges")
            << P({{"jc", -1}, {"jmin", 65536}, {"jmax", 65535}, {"s4", std::int64_t{1} << 62}})
            << QStringList{"AwgParamIssue(Jc, range): Jc must be in 0..65535",
                           "AwgParamIssue(Jmin, range): Jmin must be in 0..65535",
                           "AwgParamIssue(S4, range): S4 must be in 0..65535", jmaxLimit};
        // 70000 is above 10, but a value that failed its range check is left out of later
        // comparisons, so a single mistake gives a single issue.
        QTest::newRow("failed jmin takes no part")
            << P({{"jmin", 70000}, {"jmax", 10}})
            << QStringList{"AwgParamIssue(Jmin, range): Jmin must be in 0..65535"};
        // The sizes are the prefix plus the fixed WireGuard message length: 0 + 148 for the
        // initiation and 56 + 92 for the response, both 148.
        QTest::newRow("s1 s2 equal")
            << P({{"s1", 0}, {"s2", 56}})
            << QStringList{"AwgParamIssue(S2, overlap): S1 and S2 give equal handshake packet "
                           "sizes (148); receiver cannot tell them apart"};
        // The cookie reply is 64 bytes, so 84 + 64 is 148 as well. Pairs are compared in the order
        // S1-S2, S1-S3, S2-S3, and the issue is filed under the later one of the pair.
        QTest::newRow("all three equal")
            << P({{"s1", 0}, {"s2", 56}, {"s3", 84}})
            << QStringList{"AwgParamIssue(S2, overlap): S1 and S2 give equal handshake packet "
                           "sizes (148); receiver cannot tell them apart",
                           "AwgParamIssue(S3, overlap): S1 and S3 give equal handshake packet "
                           "sizes (148); receiver cannot tell them apart",
                           "AwgParamIssue(S3, overlap): S2 and S3 give equal handshake packet "
                           "sizes (148); receiver cannot tell them apart"};
        QTest::newRow("s4 takes no part") << P({{"s1", 0}, {"s4", 148}}) << QStringList{};
        // A single number counts as a range of one value, so 5 collides with the start of 5-10.
        QTest::newRow("h overlap") << P({{"h1", "5"}, {"h2", "5-10"}})
                                   << QStringList{"AwgParamIssue(H2, overlap): H2 overlaps H1"};
        // Range ends are inclusive and blanks around a value are ignored. H1 shares 15..20 with H3
        // and 20 with H4, H2 shares 30 with H3, and H3 contains the 20 of H4. H2 with H4 has
        // nothing in common. Issues are sorted by the earlier header of the pair, then by the
        // later one.
        QTest::newRow("h overlap pairs")
            << P({{"h1", "10-20"}, {"h2", "30"}, {"h3", "15-30"}, {"h4", " 20 "}})
            << QStringList{"AwgParamIssue(H3, overlap): H3 overlaps H1",
                           "AwgParamIssue(H4, overlap): H4 overlaps H1",
                           "AwgParamIssue(H3, overlap): H3 overlaps H2",
                           "AwgParamIssue(H4, overlap): H4 overlaps H3"};
        // A range is refused as soon as part of it touches the reserved types: 3-100 contains 3
        // and 4.
        QTest::newRow("message types")
            << P({{"h1", "1"}, {"h3", "3-100"}})
            << QStringList{"AwgParamIssue(H1, range): H1 must not include the standard "
                           "WireGuard message types 1..4",
                           "AwgParamIssue(H3, range): H3 must not include the standard "
                           "WireGuard message types 1..4"};
        // Zero in these spellings and the word off mean that the header is not checked, so four
        // equal zeros give no overlap either.
        QTest::newRow("skipped headers")
            << P({{"h1", "0-0"}, {"h2", "off"}, {"h3", "0"}, {"h4", "00"}}) << QStringList{};
        QTest::newRow("h order")
            << P({{"h4", "10-5"}})
            << QStringList{"AwgParamIssue(H4, order): H4 range start must not exceed its end"};
        // 4294967295 is the largest accepted value and one more is too many. An end of a range
        // that is far too large must still be reported as out of range, not as a format error.
        QTest::newRow("h uint32") << P({{"h1", "4294967296"},
                                        {"h2", "4294967295"},
                                        {"h3", "5-99999999999999999999"}})
                                  << QStringList{"AwgParamIssue(H1, range): H1 must fit uint32 "
                                                 "(0..4294967295)",
                                                 "AwgParamIssue(H3, range): H3 must fit uint32 "
                                                 "(0..4294967295)"};
        // Hex, an open range and a negative number are format errors, and the word off is
        // recognised in lower case only.
        QTest::newRow("h format") << P({{"h1", "0x10"}, {"h2", "5-"}, {"h3", "-5"}, {"h4", "OFF"}})
                                  << QStringList{
                                         "AwgParamIssue(H1, format): H1 must be a number or a "
                                         "range \"a-b\"",
                                         "AwgParamIssue(H2, format): H2 must be a number or a "
                                         "range \"a-b\"",
                                         "AwgParamIssue(H3, format): H3 must be a number or a "
                                         "range \"a-b\"",
                                         "AwgParamIssue(H4, format): H4 must be a number or a "
                                         "range \"a-b\""};
        QTest::newRow("signature packets")
            << P({{"i1", "<t>"}, {"i2", ""}, {"i3", "<x>"}, {"i5", "<r 1000><r 280>"}})
            << QStringList{"AwgParamIssue(I3, cps): unknown tag <x>",
                           "AwgParamIssue(I5, cps): packet size 1280 must be below 1280 (MTU), "
                           "otherwise it fragments"};
        // The minimum is inclusive: S2 with 12 passes while S1 with 8 does not.
        QTest::newRow("hpk small prefix")
            << P({{"s1", 8}, {"s2", 12}, {"headerprotectionkey", kHpk}})
            << QStringList{
                   "AwgParamIssue(S1, range): S1 must be at least 12 with HeaderProtectionKey"};
        // S1 already has a range issue and does not get a second one for the prefix rule. A prefix
        // explicitly set to 0 is too small, whereas S2 and S4, which are not set, are not
        // reported.
        QTest::newRow("hpk out of range prefix")
            << P({{"s1", 70000}, {"s3", 0}, {"headerprotectionkey", kHpk}})
            << QStringList{
                   "AwgParamIssue(S1, range): S1 must be in 0..65535",
                   "AwgParamIssue(S3, range): S3 must be at least 12 with HeaderProtectionKey"};
        // The prefix rule depends on the key being present, not on it being well formed, so S4 is
        // reported even next to a bad key.
        QTest::newRow("hpk format")
            << P({{"s4", 1}, {"headerprotectionkey", "short="}})
            << QStringList{"AwgParamIssue(HeaderProtectionKey, format): HeaderProtectionKey must "
                           "be a base64 key of 32 bytes",
                           "AwgParamIssue(S4, range): S4 must be at least 12 with "
                           "HeaderProtectionKey"};
        QTest::newRow("small prefix without hpk") << P({{"s1", 8}}) << QStringList{};
        QTest::newRow("rule order")
            << P({{"jmin", 9},
                  {"jmax", 8},
                  {"s1", 4},
                  {"s2", 60},
                  {"h1", "2"},
                  {"i1", "x"},
                  {"headerprotectionkey", kHpk}})
            << QStringList{
                   "AwgParamIssue(Jmin, order): Jmin must not exceed Jmax",
                   "AwgParamIssue(S2, overlap): S1 and S2 give equal handshake packet sizes "
                   "(152); receiver cannot tell them apart",
                   "AwgParamIssue(H1, range): H1 must not include the standard WireGuard message "
                   "types 1..4",
                   "AwgParamIssue(I1, cps): unexpected text \"x\" outside tags",
                   "AwgParamIssue(S1, range): S1 must be at least 12 with HeaderProtectionKey"};
    }
    void validate() {
        QFETCH(AwgParams, params);
        QFETCH(QStringList, issues);
        QCOMPARE(texts(validateAwgParams(params)), issues);
    }

    void issueFields() {
        // The map key is lower case, but the issue carries the display name H2.
        const auto issues = validateAwgParams(P({{"h2", "7-6"}}));
        QCOMPARE(issues.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(issues[0].key), QStringLiteral("H2"));
        QCOMPARE(issues[0].code, AwgParamIssueCode::order);
        // The message holds the bare text; the key and code in front of it are added by
        // toString().
        QCOMPARE(QString::fromStdString(issues[0].message),
                 QStringLiteral("H2 range start must not exceed its end"));
    }

    void detect_data() {
        QTest::addColumn<AwgParams>("params");
        QTest::addColumn<QString>("tag");
        QTest::newRow("empty") << AwgParams{} << "wg";
        QTest::newRow("jc s1 s2") << P({{"jc", 3}, {"s1", 10}, {"s2", 20}}) << "1.0";
        // A signature packet raises the result from 1.0 to 1.5, and the next row shows that it
        // does so without any other parameter.
        QTest::newRow("jc and i1") << P({{"jc", 3}, {"i1", "<t>"}}) << "1.5";
        QTest::newRow("i5 only") << P({{"i5", "<t>"}}) << "1.5";
        QTest::newRow("s3") << P({{"jc", 3}, {"s3", 10}}) << "2.0";
        // A present S4 decides for 2.0 even with the value 0, and it outranks the I1 that alone
        // would give 1.5.
        QTest::newRow("s4 with i1") << P({{"s4", 0}, {"i1", "<t>"}}) << "2.0";
        QTest::newRow("range header") << P({{"h2", "100-200"}}) << "2.0";
        // Validation skips 0-0, but detection goes by the form, and a header written as a range
        // means 2.0.
        QTest::newRow("0-0 header") << P({{"h1", "0-0"}}) << "2.0";
        QTest::newRow("single headers") << P({{"h1", "5"}, {"h2", "6"}}) << "1.0";
        QTest::newRow("hpk") << P({{"headerprotectionkey", kHpk}}) << "3.1";
        // Being present is what counts: a flag set to false still gives 3.1.
        QTest::newRow("trailers off") << P({{"randomtrailers", false}}) << "3.1";
        QTest::newRow("trailers beat s3") << P({{"s3", 1}, {"randomtrailers", true}}) << "3.1";
    }
    void detect() {
        QFETCH(AwgParams, params);
        QFETCH(QString, tag);
        QCOMPARE(QString::fromUtf8(tagOf(detectAwgVersion(params))), tag);
    }

    void versionTags() {
        QCOMPARE(QString::fromUtf8(tagOf(AwgVersion::wg)), QStringLiteral("wg"));
        QCOMPARE(QString::fromUtf8(tagOf(AwgVersion::v10)), QStringLiteral("1.0"));
        QCOMPARE(QString::fromUtf8(tagOf(AwgVersion::v15)), QStringLiteral("1.5"));
        QCOMPARE(QString::fromUtf8(tagOf(AwgVersion::v20)), QStringLiteral("2.0"));
        QCOMPARE(QString::fromUtf8(tagOf(AwgVersion::v31)), QStringLiteral("3.1"));
    }

    void fromMapAndIndex() {
        // Holds eight entries, of which six must arrive. The negative S4 is stored as it is, since
        // fromMap converts without checking ranges.
        const std::map<std::string, AwgParamValue> map = {
            {"jc", std::int64_t{5}},     {"s4", std::int64_t{-2}},      {"h1", std::string("1-9")},
            {"i3", std::string("<t>")},  {"headerprotectionkey", kHpk}, {"randomtrailers", true},
            {"jmin", std::string("10")}, // wrong kind: absent
            {"bogus", std::int64_t{1}},
        };
        const AwgParams p = AwgParams::fromMap(map);
        QCOMPARE(p.jc, std::optional<std::int64_t>(5));
        QCOMPARE(p.s4, std::optional<std::int64_t>(-2));
        QCOMPARE(p.h1, std::optional<std::string>("1-9"));
        QCOMPARE(p.i3, std::optional<std::string>("<t>"));
        QCOMPARE(p.headerprotectionkey, std::optional<std::string>(kHpk));
        QCOMPARE(p.randomtrailers, std::optional<bool>(true));
        QVERIFY(!p.jmin);

        int present = 0;
        // Walks the known keys and compares access by key with the source map, so a key wired to
        // the wrong field shows up as a wrong value or as one that should be absent.
        for (const auto& key : AwgParams::keys()) {
            const auto value = p[key];
            const auto it = map.find(key);
            if (it != map.end() && key != "jmin") {
                // Must precede the dereference below; on failure it leaves the test before an
                // empty optional is read.
                QVERIFY2(value.has_value(), key.c_str());
                QVERIFY2(*value == it->second, key.c_str());
                ++present;
            } else {
                QVERIFY2(!value.has_value(), key.c_str());
            }
        }
        // Makes sure that the loop really met the six values. A key missing from keys() would
        // otherwise go unnoticed.
        QCOMPARE(present, 6);
        // An unknown key yields an empty result, even though the source map contained it, and
        // lookup is case-sensitive.
        QVERIFY(!p["bogus"]);
        QVERIFY(!p["JC"]);
        QCOMPARE(AwgParams::keys().size(), std::size_t(18));
        QCOMPARE(QString::fromStdString(AwgParams::keys().front()), QStringLiteral("jc"));
        QCOMPARE(QString::fromStdString(AwgParams::keys().back()),
                 QStringLiteral("randomtrailers"));
    }

    void equalityAndHash() {
        AwgParams a;
        a.jc = 4;
        a.h1 = "5";
        a.randomtrailers = false;
        // Built through the map while the first record was filled field by field; both ways must
        // end in the same record and hash.
        const AwgParams b = AwgParams::fromMap(
            {{"jc", std::int64_t{4}}, {"h1", std::string("5")}, {"randomtrailers", false}});
        QVERIFY(a == b);
        QCOMPARE(a.hash(), b.hash());
        // The same value under another key, or a present-but-false flag, is a different record.
        const AwgParams c = P({{"jmin", 4}, {"h1", "5"}, {"randomtrailers", false}});
        const AwgParams d = P({{"jc", 4}, {"h1", "5"}});
        QVERIFY(!(a == c));
        QVERIFY(!(a == d));
        // The hash has to take in which field holds a value: both records contain the number 4,
        // one in jc and one in jmin.
        QVERIFY(a.hash() != c.hash());
        // It also has to separate an unset flag from one set to false, so hashing the bare value
        // with false as default would not do.
        QVERIFY(a.hash() != d.hash());
    }
};

QTEST_MAIN(TstParams)
#include "tst_params.moc"
