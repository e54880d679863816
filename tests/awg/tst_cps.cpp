/*
 * Checks the CPS template functions with Qt Test, from tag text to parsed tags to the total packet
 * size. parseCps either returns tags or throws CpsFormatError, cpsSize adds up the bytes, and
 * validateCps reports the same parse errors as an optional string plus an upper limit on the size.
 * The row tables feed test functions of the same name, so column names and types must agree
 * between addColumn and QFETCH. Messages are mostly compared word for word, which makes the
 * wording and the order of checks part of the contract.
 */
#include "awg/cps.h"

#include <QTest>

using namespace kavro;

namespace {

// "b:dead:0 r::10 t::0"
QString describe(const std::vector<CpsTag>& tags) {
    // Size is 0 for b, whose length follows from its hex digits, and also for t, although cpsSize
    // counts 4 bytes for it.
    QStringList parts;
    for (const auto& t : tags)
        parts << QStringLiteral("%1:%2:%3")
                     .arg(QString::fromStdString(t.name), QString::fromStdString(t.hex))
                     .arg(t.size);
    return parts.join(' ');
}

} // namespace

class TstCps : public QObject {
    Q_OBJECT

private slots:
    void parses_data() {
        QTest::addColumn<QString>("tmpl");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<int>("size");
        // The total is 2 bytes of hex data, 10 for r and 4 for t, which makes 16.
        QTest::newRow("b r t") << "<b 0xdead><r 10><t>"
                               << "b:dead:0 r::10 t::0" << 16;
        QTest::newRow("hex lower-cased") << "<b 0xDeAdBEEF>"
                                         << "b:deadbeef:0" << 4;
        // rc and rd count their size just as r does: 1000 + 1 + 7 = 1008. The space and newline
        // between tags add nothing.
        QTest::newRow("counters") << "<r 1000> <rc 1>\n<rd 7>"
                                  << "r::1000 rc::1 rd::7" << 1008;
        // Blanks, line breaks included, may stand before the name, between name and argument, and
        // before the closing bracket. One data byte plus 4 for t gives 5.
        QTest::newRow("white space everywhere") << " \t<  b\n0x00 >\r\n< t\t>  "
                                                << "b:00:0 t::0" << 5;
        // These blanks are several bytes long in UTF-8, so a byte-wise ASCII check would miss
        // them. The size 012 must be read as decimal 12, not as octal 10.
        QTest::newRow("unicode blanks")
            << QStringLiteral("\u00A0<r\u3000012>\u2028") << "r::12" << 12;
        QTest::newRow("1279 bytes") << "<r 1000><r 275><t>"
                                    << "r::1000 r::275 t::0" << 1279;
        // The packet limit is not the parser's business: 1280 parses here and is refused only by
        // validateCps.
        QTest::newRow("1280 bytes parse") << "<r 1000><r 280>"
                                          << "r::1000 r::280" << 1280;
    }
    void parses() {
        QFETCH(QString, tmpl);
        QFETCH(QString, tags);
        QFETCH(int, size);
        const auto parsed = parseCps(tmpl.toStdString());
        QCOMPARE(describe(parsed), tags);
        QCOMPARE(cpsSize(parsed), size);
    }

    void rejects_data() {
        QTest::addColumn<QString>("tmpl");
        QTest::addColumn<QString>("message");
        const QString bMessage = "tag <b> needs 0x followed by an even number of hex digits";
        QTest::newRow("odd hex") << "<b 0xabc>" << bMessage;
        // The 0x prefix is case-sensitive although the digits after it are not.
        QTest::newRow("upper 0X") << "<b 0XAB>" << bMessage;
        QTest::newRow("no digits") << "<b 0x>" << bMessage;
        QTest::newRow("not hex") << "<b 0xzz>" << bMessage;
        QTest::newRow("two arguments") << "<b 0xab 0xcd>" << bMessage;
        QTest::newRow("no argument") << "<b>" << bMessage;
        // Each name gets the same six bad sizes, 18 rows in all, because r, rc and rd share one
        // rule and differ only in the name quoted in the message.
        for (const char* name : {"r", "rc", "rd"}) {
            const QString message =
                QStringLiteral("tag <%1> needs an integer size 1..1000").arg(name);
            QTest::newRow(qPrintable(QStringLiteral("%1 0").arg(name)))
                << QStringLiteral("<%1 0>").arg(name) << message;
            QTest::newRow(qPrintable(QStringLiteral("%1 1001").arg(name)))
                << QStringLiteral("<%1 1001>").arg(name) << message;
            // A number too large for the integer type must end in the same message as 1001, not
            // wrap round into the valid range.
            QTest::newRow(qPrintable(QStringLiteral("%1 huge").arg(name)))
                << QStringLiteral("<%1 99999999999999999999999>").arg(name) << message;
            // Common integer parsers accept a leading plus sign, so this row pins that the sign is
            // refused.
            QTest::newRow(qPrintable(QStringLiteral("%1 sign").arg(name)))
                << QStringLiteral("<%1 +5>").arg(name) << message;
            QTest::newRow(qPrintable(QStringLiteral("%1 no size").arg(name)))
                << QStringLiteral("<%1>").arg(name) << message;
            QTest::newRow(qPrintable(QStringLiteral("%1 two sizes").arg(name)))
                << QStringLiteral("<%1 5 6>").arg(name) << message;
        }
        QTest::newRow("t argument") << "<t 1>"
                                    << "tag <t> takes no arguments";
        QTest::newRow("upper-case name") << "<B 0xab>"
                                         << "unknown tag <B>";
        QTest::newRow("counter c") << "<c>"
                                   << "unknown tag <c>";
        // A valid first tag does not save the template; one bad tag rejects the whole of it.
        QTest::newRow("empty tag") << "<t><>"
                                   << "empty tag";
        QTest::newRow("blank tag") << "< \t >"
                                   << "empty tag";
        QTest::newRow("no tags") << " \n\t"
                                 << "no tags";
        QTest::newRow("empty template") << ""
                                        << "no tags";
        QTest::newRow("text before") << "x <t>"
                                     << "unexpected text \"x\" outside tags";
        // The quoted text loses its outer blanks but keeps the inner one, so " a b " is reported
        // as "a b".
        QTest::newRow("text between") << "<t> a b <t>"
                                      << "unexpected text \"a b\" outside tags";
        QTest::newRow("text after") << "<t>\n0x00 "
                                    << "unexpected text \"0x00\" outside tags";
        // Stray text wins over a bad tag even when the tag comes first, so text outside tags has
        // to be looked for in the whole template before a tag name is judged.
        QTest::newRow("text before bad tag") << "<zz> junk"
                                             << "unexpected text \"junk\" outside tags";
        QTest::newRow("stray bracket") << "<t> > <t>"
                                       << "unexpected text \">\" outside tags";
        // A tag cannot contain another opening bracket: the second one starts the tag <t>, and the
        // first is left over as stray text.
        QTest::newRow("nested open") << "<<t>"
                                     << "unexpected text \"<\" outside tags";
        // Without a closing bracket the rest of the input is not a tag, so it is reported as text
        // and not as a bad size.
        QTest::newRow("unclosed") << "<t><r 5"
                                  << "unexpected text \"<r 5\" outside tags";
    }
    void rejects() {
        QFETCH(QString, tmpl);
        QFETCH(QString, message);
        try {
            parseCps(tmpl.toStdString());
            // QFAIL returns from the function, so a template that parses by mistake does not reach
            // the comparison below.
            QFAIL("parsed");
        } catch (const CpsFormatError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        // validateCps must hand back the text of the exception unchanged instead of throwing.
        // Comparing whole optionals also fails cleanly when it returns nothing.
        QCOMPARE(validateCps(tmpl.toStdString()), std::optional(message.toStdString()));
    }

    void validateSize_data() {
        QTest::addColumn<QString>("tmpl");
        QTest::addColumn<QString>("message"); // null: accepted
        QTest::newRow("16 bytes") << "<b 0xdead><r 10><t>" << QString();
        QTest::newRow("1279 bytes") << "<r 1000><r 279>" << QString();
        // The limit is exclusive: 1279 passes in the row above, 1280 does not.
        QTest::newRow("1280 bytes")
            << "<r 1000><r 280>"
            << "packet size 1280 must be below 1280 (MTU), otherwise it fragments";
        // Two hex digits make one byte, so 2600 digits give 1300 bytes. The 1..1000 bound of the r
        // tags does not apply to b, which leaves the total as the check that stops it.
        QTest::newRow("big b tag") << "<b 0x" + QString(2 * 1300, 'a') + ">"
                                   << "packet size 1300 must be below 1280 (MTU), otherwise it "
                                      "fragments";
        // The two r tags already add up to 2000, but the size is judged only once the template has
        // parsed, so the unknown tag is reported.
        QTest::newRow("parse error wins") << "<r 1000><r 1000><x>"
                                          << "unknown tag <x>";
    }
    void validateSize() {
        QFETCH(QString, tmpl);
        QFETCH(QString, message);
        const auto result = validateCps(tmpl.toStdString());
        // Null, not empty, marks an accepted template. The comparison returns on a mismatch, so
        // the message is compared only when both sides have one.
        QCOMPARE(result.has_value(), !message.isNull());
        if (result)
            QCOMPARE(QString::fromStdString(*result), message);
    }

    void validateSet() {
        // Positions become the keys I1 to I5. The missing and the empty value are skipped without
        // an issue but still hold their place, so the fourth entry is reported as I4 and not as
        // I2.
        const std::vector<std::optional<std::string>> values = {"<t>", std::nullopt, "", "<q>",
                                                                "<r 1000><r 1000>"};
        const auto entries = validateCpsSet(values);
        // Must come before the indexing below: on a wrong count the test returns here instead of
        // reading past the end.
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(entries[0].first), QStringLiteral("I4"));
        QCOMPARE(QString::fromStdString(entries[0].second), QStringLiteral("unknown tag <q>"));
        QCOMPARE(QString::fromStdString(entries[1].first), QStringLiteral("I5"));
        QCOMPARE(
            QString::fromStdString(entries[1].second),
            QStringLiteral("packet size 2000 must be below 1280 (MTU), otherwise it fragments"));
        QVERIFY(validateCpsSet({std::nullopt, "", std::nullopt, "<t>", "<rc 2>"}).empty());
    }

    void tagEquality() {
        const auto a = parseCps("<b 0xAB><r 3>");
        // Differs from the first template only in hex case, blanks and leading zeros, none of
        // which survive parsing. Equal tags must also have equal hashes.
        const auto b = parseCps(" <b 0xab>  <r 003> ");
        QVERIFY(a == b);
        QCOMPARE(a[0].hash(), b[0].hash());
        QCOMPARE(a[1].hash(), b[1].hash());
        // Same empty hex and same size as the parsed r tag, so the name alone has to make both
        // equality and hash differ.
        const CpsTag rc{"rc", "", 3};
        QVERIFY(!(a[1] == rc));
        QVERIFY(a[1].hash() != rc.hash());
    }

    // Huge single-line templates still give the plain result.
    void hugeTemplates_data() {
        QTest::addColumn<QString>("tmpl");
        QTest::addColumn<QString>("prefix");
        // With 262144 characters, a search that ran to the end again from each bracket would need
        // some 34 billion steps, so these rows also show up matching that is not close to linear.
        const int n = 256 * 1024;
        QTest::newRow("angles") << QString(n, '<') << "unexpected text \"<<<<";
        QTest::newRow("closers") << QString(n, '>') << "unexpected text \">>>>";
        QTest::newRow("blanks") << QString(n, ' ') << "no tags";
        QTest::newRow("commas") << QString(n, ',') << "unexpected text \",,,,";
        // Blanks inside a tag have no limit, so this is a plain <t> and is accepted; the null
        // prefix says so.
        QTest::newRow("one long tag")
            << "<" + QString(n, ' ') + "t" + QString(n, '\t') + ">" << QString();
        // 262144 / 3 gives 87381 tags of 4 bytes each, which is 349524.
        QTest::newRow("many tags") << QStringLiteral("<t>").repeated(n / 3) << "packet size 349524";
        // Only the last opening bracket belongs to the tag; the others before it are stray text,
        // as in the small nested row.
        QTest::newRow("opens then tag") << QString(n, '<') + "t>"
                                        << "unexpected text \"<<<<";
    }
    void hugeTemplates() {
        QFETCH(QString, tmpl);
        QFETCH(QString, prefix);
        const auto result = validateCps(tmpl.toStdString());
        QCOMPARE(result.has_value(), !prefix.isNull());
        if (result)
            QVERIFY(QString::fromStdString(*result).startsWith(prefix));
    }
};

QTEST_MAIN(TstCps)
#include "tst_cps.moc"
