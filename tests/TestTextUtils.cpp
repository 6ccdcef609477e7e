/*
 * Checks the string helpers in ondrel against exact Unicode cases: which UTF-16 units count as
 * white space, what trimming removes, and how code points are counted. The white-space test walks
 * the whole 16-bit range, while the other two run table rows through a single check each.
 */
#include "core/text_utils.h"

#include <QTest>

class TestTextUtils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void whiteSpaceSetIsQtSpacePlusSeparators()
    {
        // The set must be exactly QChar::isSpace plus U+001C..U+001F: 29 code points.
        int count = 0;
        // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0 and
        // the loop would not end.
        for (char32_t c = 0; c <= 0xFFFF; ++c) {
            const bool expected = QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F);
            QCOMPARE(ondrel::is_white_space(char16_t(c)), expected);
            count += expected;
        }
        // The loop alone would follow a change in Qt's own table; the fixed total, 25 from Qt plus
        // the 4 separators, would not.
        QCOMPARE(count, 29);
    }

    void trimmed_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("only blanks") << QStringLiteral(" \t\n\u3000\u00A0") << QString();
        QTest::newRow("separators") << QStringLiteral("\u001Cab\u001F") << QStringLiteral("ab");
        QTest::newRow("inner kept") << QStringLiteral("\u2028 a \u3000 b \u2029") << QStringLiteral("a \u3000 b");
        QTest::newRow("zero width space is not white")
            << QStringLiteral("\u200Ba\u200B") << QStringLiteral("\u200Ba\u200B");
        QTest::newRow("nothing to trim") << QStringLiteral("你好") << QStringLiteral("你好");
    }
    void trimmed()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(ondrel::trimmed(input), expected);
        // A string is blank exactly when trimming leaves nothing, so the same rows serve both
        // functions.
        QCOMPARE(ondrel::is_blank(input), expected.isEmpty());
    }

    void codePoints_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<qsizetype>("expected");
        QTest::newRow("ascii") << QStringLiteral("abc") << qsizetype(3);
        // U+1F600 takes two UTF-16 units, so this string has size 4 but 3 code points.
        QTest::newRow("astral counts once") << QString::fromUcs4(U"a\U0001F600b") << qsizetype(3);
        QTest::newRow("lone high surrogate") << QString(QChar(0xD800)) << qsizetype(1);
        // A low surrogate followed by a high one forms no pair, so each half counts by itself.
        QTest::newRow("reversed pair is two") << (QString(QChar(0xDC00)) + QChar(0xD800)) << qsizetype(2);
    }
    void codePoints()
    {
        QFETCH(QString, input);
        QFETCH(qsizetype, expected);
        QCOMPARE(ondrel::code_point_count(input), expected);
    }
};

// Plain string functions need no application object.
QTEST_APPLESS_MAIN(TestTextUtils)
#include "TestTextUtils.moc"
