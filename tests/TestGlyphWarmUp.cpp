// The glyph warm-up that runs while the splash is up: it builds no widget, and afterwards the
// main window finds every font it shows on its first screen already loaded. A font Qt has to
// look up again (a text in a font the warm-up missed, or caches emptied after it) shows as a
// message of Qt's font-matching category, which this test counts. Its own process, so the
// first lookups of the run are the warm-up's.
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"

#include <QApplication>
#include <QFont>
#include <QLoggingCategory>
#include <QTest>

namespace {

int font_lookups = 0;
QtMessageHandler previous_handler = nullptr;

void count_font_lookups(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "qt.text.font.match") == 0) {
        ++font_lookups;
        return;
    }
    previous_handler(type, context, message);
}

} // namespace

class TestGlyphWarmUp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The application font of the real start-up sequence.
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
        previous_handler = qInstallMessageHandler(count_font_lookups);
        QLoggingCategory::setFilterRules(QStringLiteral("qt.text.font.match.debug=true"));
    }

    void cleanupTestCase()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous_handler);
    }

    void mainWindowFindsItsFontsLoaded()
    {
        font_lookups = 0;
        warm_up_main_window_glyphs();
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        QVERIFY2(font_lookups > 0, "the first fonts of the run were looked up without a message");

        font_lookups = 0;
        MainWindow window(true, QString::fromLatin1(icon_base64));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.grab();
        QCOMPARE(font_lookups, 0);
    }
};

QTEST_MAIN(TestGlyphWarmUp)
#include "TestGlyphWarmUp.moc"
