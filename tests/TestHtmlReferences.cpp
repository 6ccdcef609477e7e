/*
 * Checks ondrel::resolve_html_references, which turns the HTML character references in a text into
 * the characters they stand for, against two sets of expected results. The first is a table of
 * hand-written pairs of input and output, grouped by the rule each row pins down. The second is
 * read from a corpus file of JSON rows, which is decoded row by row and then as one joined text.
 * The two tests share no data and can run in either order.
 */
#include "core/html_references.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTest>

namespace {

// One code point as a string: a single UTF-16 unit up to 0xFFFF, a surrogate pair above that. The
// length is passed because cp has no terminating zero.
QString ch(char32_t cp)
{
    return QString::fromUcs4(&cp, 1);
}

} // namespace

// Qt Test finds the private slots by name: resolve_data() fills the table for resolve(), and
// initTestCase() runs once before the tests.
class TestHtmlReferences : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Checks nothing; it puts into the log which variant of the decoder the results belong to.
    void initTestCase()
    {
#ifdef ONDREL_REFERENCES_PORTABLE
        qInfo("decoder built without its SSE2 paths");
#endif
    }

    // Each row gives the input first and then the exact text expected back. The row name is what a
    // failure shows, so it names the rule under test.
    void resolve_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // Plain text and one-pass behaviour.
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("no ampersand") << QStringLiteral("plain 文字 text") << QStringLiteral("plain 文字 text");
        // The ampersand that comes out of "&amp;" must not start a new reference with the "quot;"
        // behind it, or text that was escaped twice would lose both levels in one call.
        QTest::newRow("amp then quot resolves once") << QStringLiteral("&amp;quot;") << QStringLiteral("&quot;");
        QTest::newRow("amp chain resolves once") << QStringLiteral("&amp;amp;amp;") << QStringLiteral("&amp;amp;");
        // The same rule for numbers: "&#38;" gives "&", and the "lt;" after it stays plain text.
        QTest::newRow("numeric ampersand not re-read")
            << QStringLiteral("&#38;lt;&#x26;#39;") << QStringLiteral("&lt;&#39;");
        QTest::newRow("adjacent references") << QStringLiteral("&lt;&gt;&amp;&#65;&#x42") << QStringLiteral("<>&AB");
        QTest::newRow("bare ampersands") << QStringLiteral("AT&T, Q&A && & ;") << QStringLiteral("AT&T, Q&A && & ;");
        // The first ampersand has no name after it and is kept; the search must resume at the
        // second one, not behind it.
        QTest::newRow("ampersand before reference") << QStringLiteral("&&amp;") << QStringLiteral("&&");

        // Named references.
        QTest::newRow("nbsp") << QStringLiteral("a&nbsp;b") << QStringLiteral("a\u00A0b");
        // Some old names also count without a semicolon, even with letters straight after them:
        // "nbsp" is taken and the last "b" remains.
        QTest::newRow("legacy nbsp without semicolon") << QStringLiteral("a&nbspb") << QStringLiteral("a\u00A0b");
        QTest::newRow("legacy copy") << QStringLiteral("&copy 2024") << QStringLiteral("\u00A9 2024");
        QTest::newRow("legacy copy before digits") << QStringLiteral("&copy2024") << QStringLiteral("\u00A92024");
        QTest::newRow("legacy then non-ascii")
            << QStringLiteral("&copy中&not\u00E9") << QStringLiteral("\u00A9中\u00AC\u00E9");
        // No name "notit" exists, so the longest old name at the start, "not", is used. The "it;"
        // stays, semicolon included.
        QTest::newRow("notit: legacy prefix")
            << QStringLiteral("I'm &notit; I tell you") << QStringLiteral("I'm \u00ACit; I tell you");
        QTest::newRow("notin with semicolon") << QStringLiteral("&notin;") << QStringLiteral("\u2209");
        // "notin" counts only with its semicolon, so without one the match falls back to the
        // shorter "not" and leaves "in".
        QTest::newRow("notin without semicolon") << QStringLiteral("&notin") << QStringLiteral("\u00ACin");
        QTest::newRow("longest: ltimes over lt") << QStringLiteral("&ltimes;") << QStringLiteral("\u22C9");
        // "ltimes" is in the table but is followed by "x" instead of a semicolon, so the match
        // falls back to "lt" and "imesx;" is left over.
        QTest::newRow("longest legacy prefix") << QStringLiteral("&ltimesx;") << QStringLiteral("<imesx;");
        QTest::newRow("longest: sup2 over sup") << QStringLiteral("&sup23") << QStringLiteral("\u00B23");
        QTest::newRow("legacy frac12") << QStringLiteral("&frac12&frac34x") << QStringLiteral("\u00BD\u00BEx");
        QTest::newRow("frac13 needs semicolon") << QStringLiteral("&frac13;&frac13") << QStringLiteral("\u2153&frac13");
        QTest::newRow("hellip needs semicolon")
            << QStringLiteral("&hellip &hellip;") << QStringLiteral("&hellip \u2026");
        QTest::newRow("extra semicolon kept") << QStringLiteral("&amp;;") << QStringLiteral("&;");
        // Names are compared with their case: "AMP" and "COPY" are names of their own, while "Amp"
        // and "Copy" are not, and stay as written.
        QTest::newRow("case matters") << QStringLiteral("&AMP;&Amp;&COPY;&Copy") << QStringLiteral("&&Amp;\u00A9&Copy");
        QTest::newRow("unknown names") << QStringLiteral("&foo; &zzzz &; &Q &1;")
                                       << QStringLiteral("&foo; &zzzz &; &Q &1;");
        QTest::newRow("longest name") << QStringLiteral("&CounterClockwiseContourIntegral;")
                                      << QStringLiteral("\u2233");
        // One letter more than the longest name: the run is kept whole, and the reference right
        // behind it must still be found.
        QTest::newRow("run longer than any name") << QStringLiteral("&CounterClockwiseContourIntegralX;&amp")
                                                  << QStringLiteral("&CounterClockwiseContourIntegralX;&");
        // A run of letters too long to be a name can still begin with an old name, so its length
        // alone is no reason to skip it.
        QTest::newRow("legacy before a long run")
            << (QStringLiteral("&amp") + QString(40, u'x') + u';') << (QStringLiteral("&") + QString(40, u'x') + u';');
        QTest::newRow("two code points") << QStringLiteral("&NotEqualTilde;") << QStringLiteral("\u2242\u0338");
        QTest::newRow("two code points need semicolon")
            << QStringLiteral("&NotEqualTilde") << QStringLiteral("&NotEqualTilde");
        // One reference can yield two characters: "&fjlig;" gives "f" and "j", and "&nvlt;" gives
        // "<" and a combining mark.
        QTest::newRow("two ascii code points") << QStringLiteral("&fjlig;&nvlt;") << QStringLiteral("fj<\u20D2");
        QTest::newRow("astral named") << QStringLiteral("&Afr;&Bopf;&Zopf;")
                                      << QStringLiteral("\U0001D504\U0001D539\u2124");

        // Numeric references.
        QTest::newRow("decimal apostrophe") << QStringLiteral("it&#39;s") << QStringLiteral("it's");
        QTest::newRow("hex apostrophe") << QStringLiteral("it&#x27;s") << QStringLiteral("it's");
        QTest::newRow("upper X without semicolon") << QStringLiteral("it&#X27s") << QStringLiteral("it's");
        // The first character that is not a digit of the base ends the number: "a" ends the
        // decimal 39, but only "g" ends the hexadecimal 27.
        QTest::newRow("digits stop the reference") << QStringLiteral("&#39abc&#x27g") << QStringLiteral("'abc'g");
        QTest::newRow("mixed-case hex") << QStringLiteral("&#x4E2D;&#X4e2d") << QStringLiteral("中中");
        QTest::newRow("leading zeros") << QStringLiteral("&#000065;&#x0000041;") << QStringLiteral("AA");
        QTest::newRow("no digits") << QStringLiteral("&#; &#x; &#xg; &#a") << QStringLiteral("&#; &#x; &#xg; &#a");
        QTest::newRow("zero") << QStringLiteral("&#0;&#x0") << QStringLiteral("\uFFFD\uFFFD");
        // Both ends of the surrogate range, 57343 being 0xDFFF. A surrogate is no character by
        // itself, so it becomes U+FFFD.
        QTest::newRow("surrogates") << QStringLiteral("&#xD800;&#57343;") << QStringLiteral("\uFFFD\uFFFD");
        QTest::newRow("highest code point") << QStringLiteral("&#1114111;") << ch(0x10FFFF);
        // 1114112 is 0x110000, one past the highest code point in the row above.
        QTest::newRow("past highest code point")
            << QStringLiteral("&#x110000;&#1114112") << QStringLiteral("\uFFFD\uFFFD");
        QTest::newRow("decimal overflow")
            << QStringLiteral("&#99999999999999999999999999;x") << QStringLiteral("\uFFFDx");
        // 2^32 + 65 and 2^36 + 0x41 would wrap to 'A' in 32 bits.
        QTest::newRow("32-bit wrap decimal") << QStringLiteral("&#4294967361;") << QStringLiteral("\uFFFD");
        QTest::newRow("32-bit wrap hex") << QStringLiteral("&#x1000000041;") << QStringLiteral("\uFFFD");
        // Eight digits or more, with text after them, so that they are read in bulk.
        QTest::newRow("digit runs in text")
            << QStringLiteral("&#00000000065; &#x0000004E2D; &#12345678; &#xFFFFFFFF0041; &#x10FFFF; &#1114111; tail")
            << (QStringLiteral("A \u4E2D \uFFFD \uFFFD ") + ch(0x10FFFF) + u' ' + ch(0x10FFFF)
                + QStringLiteral(" tail"));
        // The bulk reading must stop at the right digit. "&#9abcdefgh" is a tab and eight letters,
        // while "&#xabcdefgh" takes the six digits "abcdef", a value past 0x10FFFF, and leaves
        // "gh".
        QTest::newRow("digits then letters in text") << QStringLiteral("&#65A&#x41G&#x4e2dz&#9abcdefgh&#xabcdefgh")
                                                     << QStringLiteral("AAAG\u4E2Dz\tabcdefgh\uFFFDgh");
        // However many digits there are, they form one reference: one U+FFFD comes out and the
        // semicolon is used up.
        QTest::newRow("long hex run") << (QStringLiteral("&#x") + QString(300, u'F') + u';')
                                      << QStringLiteral("\uFFFD");
        // Numbers from 0x80 to 0x9F are read as windows-1252 bytes, so 128 is the euro sign and
        // not the control U+0080.
        QTest::newRow("windows-1252 euro") << QStringLiteral("&#128;") << QStringLiteral("\u20AC");
        QTest::newRow("windows-1252 Y diaeresis") << QStringLiteral("&#x9F;") << QStringLiteral("\u0178");
        QTest::newRow("windows-1252 en dash") << QStringLiteral("&#150;") << QStringLiteral("\u2013");
        // These three have no character in windows-1252 and keep their own number.
        QTest::newRow("windows-1252 unmapped")
            << QStringLiteral("&#x81;&#x8D;&#x9D;") << QStringLiteral("\u0081\u008D\u009D");
        QTest::newRow("controls kept") << QStringLiteral("&#1;&#x7F;&#13;&#10;&#xA0;")
                                       << QStringLiteral("\u0001\u007F\r\n\u00A0");
        // Unlike surrogates, noncharacters are valid code points and are not replaced.
        QTest::newRow("noncharacters kept")
            << QStringLiteral("&#xFFFF;&#xFDD0;&#x1FFFE;") << (QStringLiteral("\uFFFF\uFDD0") + ch(0x1FFFE));
        QTest::newRow("astral numeric") << QStringLiteral("&#128512;&#x1F600")
                                        << QStringLiteral("\U0001F600\U0001F600");

        // Surrounding text passes through untouched.
        QTest::newRow("astral text") << QStringLiteral("\U0001F600&amp;\U0001F600&\U0001F600")
                                     << QStringLiteral("\U0001F600&\U0001F600&\U0001F600");
        // Built from QChar because a string literal cannot name a lone surrogate. Broken UTF-16
        // around a reference must come through unit for unit.
        QTest::newRow("lone surrogates untouched") << (QString(QChar(0xDC00)) + QStringLiteral("&lt;") + QChar(0xD800))
                                                   << (QString(QChar(0xDC00)) + u'<' + QChar(0xD800));
        QTest::newRow("mixed chinese and english")
            << QStringLiteral("你好&nbsp;world&hellip;「引用&quot;」&lt;b&gt;粗体&lt;/b&gt; &#x4F60;&#22909;")
            << QStringLiteral("你好\u00A0world\u2026「引用\"」<b>粗体</b> 你好");

        // A reference cut off by the end of the text.
        QTest::newRow("end: legacy name") << QStringLiteral("x&amp") << QStringLiteral("x&");
        QTest::newRow("end: hash") << QStringLiteral("x&#") << QStringLiteral("x&#");
        QTest::newRow("end: hash x") << QStringLiteral("x&#x") << QStringLiteral("x&#x");
        QTest::newRow("end: ampersand") << QStringLiteral("x&") << QStringLiteral("x&");
        QTest::newRow("end: lone ampersand") << QStringLiteral("&") << QStringLiteral("&");
        // The end of the text closes a number just as a semicolon would, while the name in the
        // next row needs a real semicolon.
        QTest::newRow("end: digits") << QStringLiteral("&#65") << QStringLiteral("A");
        QTest::newRow("end: name needing semicolon") << QStringLiteral("x&hellip") << QStringLiteral("x&hellip");

        // 220,000 UTF-16 units shrink to 60,000, so reading and writing positions drift far apart
        // in one call.
        QTest::newRow("many references") << QStringLiteral("&lt;a&#x3E;").repeated(20000)
                                         << QStringLiteral("<a>").repeated(20000);
    }
    void resolve()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(ondrel::resolve_html_references(input), expected);
    }

    // Every name of the table, numeric references and random mixes, decoded by Python's
    // html.unescape (scripts/gen_html_entities.py writes the file). It leaves out the
    // controls and noncharacters that html.unescape drops and the tokenizer keeps.
    // Each row is checked alone, where most rows are shorter than the decoder's bulk
    // steps, and then all rows joined by line feeds (which end any reference) as one
    // long text, where the bulk steps meet references at every alignment.
    void agreesWithHtmlUnescape()
    {
        QFile file(QStringLiteral(ONDREL_REFERENCES_CORPUS));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QStringList inputs;
        QStringList expected;
        int line_number = 0;
        while (!file.atEnd()) {
            // One row is a JSON array of input and expected output. JSON escapes line feeds inside
            // strings, so a row never spans two lines.
            const QByteArray line = file.readLine();
            ++line_number;
            const QJsonArray row = QJsonDocument::fromJson(line).array();
            // A blank or malformed line parses to an empty array and fails here, instead of
            // passing as a pair of empty strings.
            QVERIFY2(row.size() == 2, qPrintable(QStringLiteral("line %1").arg(line_number)));
            inputs << row.at(0).toString();
            expected << row.at(1).toString();
            const QString actual = ondrel::resolve_html_references(inputs.last());
            // Compared by hand first so that the warning with the line number and the raw row
            // appears only for a mismatch; QCOMPARE then fails and ends the test at that row.
            if (actual != expected.last()) {
                qWarning("line %d: %s", line_number, line.constData());
                QCOMPARE(actual, expected.last());
            }
        }
        // Guards against a truncated file: it holds a row for each of the 2,125 names.
        QVERIFY2(inputs.size() > 2125, qPrintable(QString::number(inputs.size())));

        // A row may itself decode to a line feed, as "&#10;" does, and then splits into more
        // pieces. The expected side is joined and split the same way to keep the pieces in step,
        // so an index here need not be a row number.
        const QStringList joined = ondrel::resolve_html_references(inputs.join(u'\n')).split(u'\n');
        const QStringList expected_joined = expected.join(u'\n').split(u'\n');
        // Must come before the loop, which uses one index for both lists.
        QCOMPARE(joined.size(), expected_joined.size());
        // Comparing piece by piece makes a failure show a short text rather than the whole corpus.
        for (qsizetype i = 0; i < joined.size(); ++i)
            QCOMPARE(joined.at(i), expected_joined.at(i));
    }
};

// Creates no application object: the tests only handle strings and read a file, and need no event
// loop.
QTEST_APPLESS_MAIN(TestHtmlReferences)
#include "TestHtmlReferences.moc"
