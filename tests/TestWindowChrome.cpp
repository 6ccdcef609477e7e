/*
 * Exercises the look and behaviour of the windows' outer parts: the theme chosen by the hour, the
 * patched style sheet, the frameless frame with its title bar, the icon font, the text field's
 * context menu, the splash and the embedded images. Pure functions are checked by value, while
 * widgets are shown and then driven with hand-made events. State that the window system changes in
 * its own time, such as maximising, is polled for rather than read once. Tests build their own
 * widgets and share only the helpers below and the application-wide clipboard.
 */
#include "CloseOnExit.h"
#include "Vesk_entry.h"
#include "gui/icon_font.h"
#include "windows/Vesk_index.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"
#include "windows/base_windows/Vesk_window_frame.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A framed window laid out the way the main window does it: the bar in the central widget.
struct FramedWindow : Vesk_window_frame
{
    FramedWindow(bool light) : Vesk_window_frame(light, QString::fromLatin1(icon_base64))
    {
        // The title has to be set before choose_style: the bar's label does not follow a later
        // setWindowTitle, as the titleBar test shows.
        setWindowTitle(QStringLiteral("窗口"));
        choose_style();
        auto *central = new QWidget;
        auto *box = new QVBoxLayout(central);
        box->addWidget(title);
        box->addWidget(new QLabel(QStringLiteral("body")));
        setCentralWidget(central);
        resize(400, 300);
    }
};

// Delivers the event straight to target and returns after it has been handled. Qt's usual routing
// is bypassed, so there is no automatic mouse grab and the caller must name the right widget for
// each step. The global position is worked out from where target is at the moment of the call.
void send_mouse(QWidget *target, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent ev(type, QPointF(local), QPointF(target->mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &ev);
}

// Scans row by row and returns the first fully opaque pixel. Half-transparent pixels on the
// smoothed edges of a glyph are passed over.
QColor glyph_colour(const QIcon &icon)
{
    // The darkest/lightest opaque pixel tells the ink colour.
    const QImage img = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) == 255)
                return QColor(img.pixel(x, y));
    // Nothing opaque was drawn: an invalid colour equals neither black nor white, so the
    // comparison in titleBar fails.
    return QColor();
}

} // namespace

class TestWindowChrome : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The rows pin both edges of the day: light from 06:00 inclusive up to 21:00 exclusive, dark
    // through midnight.
    void themeOfTheHour_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<bool>("light");
        QTest::newRow("05:59:59") << QTime(5, 59, 59) << false;
        QTest::newRow("06:00") << QTime(6, 0) << true;
        QTest::newRow("20:59:59") << QTime(20, 59, 59) << true;
        QTest::newRow("21:00") << QTime(21, 0) << false;
        QTest::newRow("00:30") << QTime(0, 30) << false;
    }
    void themeOfTheHour()
    {
        QFETCH(QTime, time);
        QFETCH(bool, light);
        QCOMPARE(vesk_light_switch_for(time), light);
    }

    // Only lower-case "mac" in the product name gives "mac". The match is case-sensitive, and
    // other names, Linux included, give "win".
    void osKind_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("kind");
        QTest::newRow("macOS") << QStringLiteral("macOS Sonoma (14.0)") << QStringLiteral("mac");
        QTest::newRow("upper-case M only") << QStringLiteral("MAC OS X") << QStringLiteral("win");
        QTest::newRow("Mac with capital") << QStringLiteral("Mac OS X 10.9") << QStringLiteral("win");
        QTest::newRow("linux") << QStringLiteral("Debian GNU/Linux 12 (bookworm)") << QStringLiteral("win");
        QTest::newRow("windows") << QStringLiteral("Windows 11 Version 23H2") << QStringLiteral("win");
    }
    void osKind()
    {
        QFETCH(QString, product);
        QFETCH(QString, kind);
        QCOMPARE(vesk_os_kind(product), kind);
    }

    void markerReplacement()
    {
        const QString marker = QStringLiteral("QPushButton {\n  background-color: #");
        for (bool light : {true, false}) {
            const QString original = vesk_theme_sheet(light);
            QVERIFY2(original.contains(marker), "vendored sheet lost its push-button rule");
            const QString sheet = vesk_apply_button_background(original, light);
            // Index just past the '#', where the six hex digits of the colour begin.
            const qsizetype at = sheet.indexOf(marker) + marker.size();
            QCOMPARE(sheet.mid(at, 6), light ? QStringLiteral("FAFAFA") : QStringLiteral("19232D"));
            // Only those six characters change: same length, same text around them.
            QCOMPARE(sheet.size(), original.size());
            QCOMPARE(sheet.left(at), original.left(at));
            QCOMPARE(sheet.mid(at + 6), original.mid(at + 6));
        }
        // Later push-button rules are untouched; a sheet without the marker comes back as is.
        const QString two = marker + QStringLiteral("111111;\n}\n") + marker + QStringLiteral("222222;\n}\n");
        // Only the first marker is patched: 111111 becomes FAFAFA and 222222 stays.
        QCOMPARE(vesk_apply_button_background(two, true),
                 marker + QStringLiteral("FAFAFA;\n}\n") + marker + QStringLiteral("222222;\n}\n"));
        // Same rule, but written on one line. The marker includes the line break and two spaces
        // after the brace, so it does not match.
        const QString none = QStringLiteral("QPushButton { background-color: #123456; }");
        QCOMPARE(vesk_apply_button_background(none, false), none);
    }

    void frameConstruction()
    {
        Vesk_window_frame frame(true, QString::fromLatin1(icon_base64));
        QVERIFY(frame.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(frame.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(frame.hasMouseTracking());
        QVERIFY(!frame.windowIcon().isNull());
        QCOMPARE(frame.os, QStringLiteral("win"));
        QVERIFY(frame.styleSheet().contains(QStringLiteral("QPushButton {\n  background-color: #FAFAFA")));
        QVERIFY(frame.title);
        // No window title has been set at this point, so the label is empty; FramedWindow covers
        // the case with a title.
        QCOMPARE(frame.title->title_label->text(), QString());
    }

    void titleBar_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("colour");
        QTest::newRow("light") << true << QStringLiteral("black");
        QTest::newRow("dark") << false << QStringLiteral("white");
    }
    void titleBar()
    {
        QFETCH(bool, light);
        QFETCH(QString, colour);
        FramedWindow w(light);
        Vesk_title_bar *bar = w.title;
        QCOMPARE(bar->icon_color, colour);
        QCOMPARE(bar->title_label->text(), QStringLiteral("窗口"));
        QCOMPARE(bar->title_label->styleSheet(), QStringLiteral("font-weight: bold;"));
        QCOMPARE(bar->min_button->toolTip(), QStringLiteral("最小化"));
        QCOMPARE(bar->max_button->toolTip(), QStringLiteral("最大化"));
        QCOMPARE(bar->close_button->toolTip(), QStringLiteral("关闭"));
        for (QPushButton *b : {bar->min_button, bar->max_button, bar->close_button}) {
            QVERIFY(b->text().isEmpty());
            // icon_color is a colour name that QColor can parse, so one table column checks both
            // the stored name and the ink actually painted.
            QCOMPARE(glyph_colour(b->icon()), QColor(colour));
        }
        // The label copied the title at creation; only updateWindowTitle changes it.
        w.setWindowTitle(QStringLiteral("新标题"));
        QCOMPARE(bar->title_label->text(), QStringLiteral("窗口"));
        bar->updateWindowTitle(QStringLiteral("新标题"));
        QCOMPARE(bar->title_label->text(), QStringLiteral("新标题"));
    }

    void glyphsExist()
    {
        for (const char *name : {"translate", "lightbulb-flash-line", "eye-2-line", "arrow-go-back-fill",
                                 "arrow-go-forward-fill", "subtract-fill", "add-fill", "close-fill"}) {
            const char32_t code = ondrel::remix_code_point(QString::fromLatin1(name));
            // 0 is the answer for an unknown name, as checked after the loop.
            QVERIFY2(code != 0, name);
            // The shipped font is cut down to these glyphs: each must still have its outline.
            QVERIFY2(QFontMetrics(QFont(ondrel::remix_font_family())).inFontUcs4(code), name);
        }
        QCOMPARE(ondrel::remix_code_point(QStringLiteral("no-such-icon")), char32_t(0));
        // Sharp at any device pixel ratio: a 2x request is rendered at twice the pixels.
        const QIcon icon = ondrel::remix_icon(QStringLiteral("add-fill"), Qt::black);
        const QPixmap pm = icon.pixmap(QSize(16, 16), 2.0);
        // QPixmap::size counts device pixels: 16 by 16 at ratio 2.0 is 32 by 32.
        QCOMPARE(pm.size(), QSize(32, 32));
        QCOMPARE(pm.devicePixelRatio(), 2.0);
    }

    // The press and the move need separate columns because a mouse move carries no button of its
    // own, only the set held down. The left+right row starts as a proper left drag, so it shows
    // that the move wants the left button alone, not merely among others.
    void drag_data()
    {
        QTest::addColumn<Qt::MouseButton>("pressButton");
        QTest::addColumn<Qt::MouseButtons>("heldDuringMove");
        QTest::addColumn<bool>("onButton");
        QTest::addColumn<bool>("moves");
        QTest::newRow("left drag moves") << Qt::LeftButton << Qt::MouseButtons(Qt::LeftButton) << false << true;
        QTest::newRow("left+right does not move")
            << Qt::LeftButton << Qt::MouseButtons(Qt::LeftButton | Qt::RightButton) << false << false;
        QTest::newRow("right drag does not move")
            << Qt::RightButton << Qt::MouseButtons(Qt::RightButton) << false << false;
        QTest::newRow("press on a button starts no drag")
            << Qt::LeftButton << Qt::MouseButtons(Qt::LeftButton) << true << false;
    }
    void drag()
    {
        QFETCH(Qt::MouseButton, pressButton);
        QFETCH(Qt::MouseButtons, heldDuringMove);
        QFETCH(bool, onButton);
        QFETCH(bool, moves);
        FramedWindow w(true);
        w.move(100, 100);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Vesk_title_bar *bar = w.title;
        // Read back after the window is exposed, since a window manager may place it elsewhere
        // than the requested 100, 100.
        const QPoint start = w.pos();
        QWidget *target = onButton ? static_cast<QWidget *>(bar->max_button) : bar;
        // The press is at (5, 5) and the move at (35, 25), both local to the target, so a drag
        // shifts the window by the difference, (30, 20).
        const QPoint grab(5, 5);
        send_mouse(target, QEvent::MouseButtonPress, grab, pressButton, pressButton);
        // Moves go to the widget that took the press.
        send_mouse(target, QEvent::MouseMove, grab + QPoint(30, 20), Qt::NoButton, heldDuringMove);
        if (moves) {
            QCOMPARE(w.pos(), start + QPoint(30, 20));
            // The press point is still stored after the move: it is the fixed spot that stays
            // under the pointer.
            QCOMPARE(w.offset, grab);
        } else {
            QCOMPARE(w.pos(), start);
        }
        send_mouse(target, QEvent::MouseButtonRelease, grab, pressButton, Qt::NoButton);
        // No row may end maximised, not even the one that presses and releases on the maximise
        // button.
        QVERIFY(!w.isMaximized());
    }

    void doubleClickOnTheBar_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("toggles");
        QTest::newRow("left maximises, again restores") << Qt::LeftButton << true;
        QTest::newRow("right does nothing") << Qt::RightButton << false;
    }
    void doubleClickOnTheBar()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, toggles);
        FramedWindow w(true);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QPoint grab(5, 5);
        send_mouse(w.title, QEvent::MouseButtonDblClick, grab, button, button);
        if (!toggles) {
            // There is no change to wait for here, so pending events are handled first to give an
            // unwanted maximise the chance to show.
            QCoreApplication::processEvents();
            QVERIFY(!w.isMaximized());
            return;
        }
        // The new state may arrive from the window system later, hence polling instead of a single
        // check.
        QTRY_VERIFY(w.isMaximized());
        send_mouse(w.title, QEvent::MouseButtonDblClick, grab, button, button);
        QTRY_VERIFY(!w.isMaximized());
    }

    void maximiseToggles()
    {
        FramedWindow w(true);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.title->max_button->click();
        QTRY_VERIFY(w.isMaximized());
        // The tool tip keeps the same text in the maximised state; it does not switch to a word
        // for restoring.
        QCOMPARE(w.title->max_button->toolTip(), QStringLiteral("最大化"));
        w.title->max_button->click();
        QTRY_VERIFY(!w.isMaximized());
    }

    void contextMenuRows()
    {
        Vesk_text_edit edit;
        QMenu *menu = edit.build_context_menu();
        const auto actions = menu->actions();
        QCOMPARE(actions.size(), 5);
        // The empty entry is the separator at index 3, which has no text.
        const QStringList texts{QStringLiteral("复制"), QStringLiteral("粘贴"), QStringLiteral("剪切"), QString(),
                                QStringLiteral("清除")};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(actions[i]->isSeparator(), i == 3);
            QCOMPARE(actions[i]->text(), texts[i]);
            QVERIFY(actions[i]->isEnabled()); // always, whatever the selection holds
        }
        // The test disposes of the menu itself, while edit is still alive. The pointers in actions
        // must not be used after this.
        delete menu;
    }

    void contextMenuActions()
    {
        Vesk_text_edit edit;
        edit.setPlainText(QStringLiteral("一些文字"));
        // A known value, so that copying with nothing selected can be shown to leave the clipboard
        // alone.
        QApplication::clipboard()->setText(QStringLiteral("keep"));
        // The real handler: the menu pops up modally; pick an entry from inside its loop.
        auto pick = [&edit](const QString &text) {
            QStringList seen;
            // Must be queued before the event is sent: sendEvent does not return while the menu is
            // open, so only a timer already waiting can run inside the menu's loop. seen is
            // captured by reference and filled there.
            QTimer::singleShot(0, [&seen, text] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                // Declared ahead of QVERIFY, which returns from the lambda on failure; the
                // destructor runs on that path too. A menu left open would keep sendEvent from
                // returning.
                const CloseOnExit closer(QApplication::activePopupWidget());
                QVERIFY(menu);
                // The loop goes on after the match, so seen lists every row, with the separator as
                // an empty string.
                for (QAction *a : menu->actions()) {
                    seen << a->text();
                    if (a->text() == text)
                        a->trigger();
                }
            });
            QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), edit.mapToGlobal(QPoint(5, 5)));
            // A scroll area takes pointer events on its viewport and passes them on to its own
            // handlers, so the event is sent there, as a real right click would be.
            QApplication::sendEvent(edit.viewport(), &ev);
            return seen;
        };
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        const QStringList seen = pick(QStringLiteral("复制")); // nothing selected: clipboard untouched
        QCOMPARE(seen,
                 (QStringList{QStringLiteral("复制"), QStringLiteral("粘贴"), QStringLiteral("剪切"), QString(),
                              QStringLiteral("清除")}));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("keep"));
        pick(QStringLiteral("清除"));
        QCOMPARE(edit.toPlainText(), QString());
        // Menus and actions do not pile up on the field.
        QCOMPARE(edit.findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly).size(), 0);
    }

    void splash()
    {
        IndexWindow splash(QString::fromLatin1(transparent_icon_base64));
        QCOMPARE(splash.size(), QSize(300, 300));
        QVERIFY(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(splash.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(splash.testAttribute(Qt::WA_NoSystemBackground));
        // Qt turns on WA_NoSystemBackground along with WA_TranslucentBackground, so this second
        // check shows that the first attribute was set on its own.
        QVERIFY(!splash.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(splash.indexpixmap.size(), QSize(300, 300));
        QVERIFY(splash.indexpixmap.hasAlphaChannel());
        QCOMPARE(splash.indexlabel->alignment(), Qt::AlignCenter);
        QCOMPARE(splash.centralWidget(), splash.indexlabel);
        QCOMPARE(splash.timer_close.interval(), 500);
        // The timer already runs before show, so the 500 ms count from construction, not from the
        // moment the splash appears.
        QVERIFY(splash.timer_close.isActive());
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(splash.frameGeometry().center(), avail.center());
        splash.show();
        QTRY_VERIFY_WITH_TIMEOUT(!splash.isVisible(), 10000); // due at 500 ms; a busy machine may be late
    }

    void embeddedImages()
    {
        // fromBase64 skips characters outside the alphabet, so the line breaks around the text do
        // no harm.
        const QByteArray png = QByteArray::fromBase64(QByteArray(transparent_icon_base64));
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        // Colour type 6 (RGBA), 8 bits, and only IHDR, IDAT, IEND.
        QCOMPARE(int(png[24]), 8);
        QCOMPARE(int(png[25]), 6);
        QList<QByteArray> chunks;
        // A chunk is length, type, data and checksum, so the step is 12 plus the data length. IHDR
        // holds 13 bytes: the first step goes from 8 to 33. The condition keeps the length and
        // type reads inside the data.
        for (int at = 8; at + 8 <= png.size();) {
            // Lengths are big-endian. The quint8 casts keep bytes of 0x80 and above from being
            // sign-extended where char is signed.
            const quint32 len = (quint8(png[at]) << 24) | (quint8(png[at + 1]) << 16) | (quint8(png[at + 2]) << 8)
                | quint8(png[at + 3]);
            chunks << png.mid(at + 4, 4);
            at += 12 + int(len);
        }
        QCOMPARE(chunks, (QList<QByteArray>{"IHDR", "IDAT", "IEND"}));
        QCOMPARE(QImage::fromData(png).size(), QSize(300, 300));

        const QByteArray jpg = QByteArray::fromBase64(QByteArray(icon_base64));
        // Start-of-image marker followed by the APP0 segment, which carries the JFIF tag checked
        // next.
        QVERIFY(jpg.startsWith("\xFF\xD8\xFF\xE0"));
        QVERIFY(jpg.contains("JFIF"));
        QVERIFY(jpg.contains("\xFF\xC0")); // baseline DCT frame
        const QImage icon = QImage::fromData(jpg);
        QCOMPARE(icon.size(), QSize(300, 300));
        // JPEG stores no transparency, so this image is opaque, unlike the RGBA one above.
        QVERIFY(!icon.hasAlphaChannel());
        // Each text sits on its own line between two line breaks.
        QVERIFY(QByteArray(icon_base64).startsWith('\n') && QByteArray(icon_base64).endsWith('\n'));
    }
};

// Widgets, fonts and the clipboard need a full QApplication, which this macro creates before the
// tests run.
QTEST_MAIN(TestWindowChrome)
#include "TestWindowChrome.moc"
