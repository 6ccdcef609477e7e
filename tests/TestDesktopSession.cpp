// The window on a real desktop: run by tests/desktop/run.sh inside weston (native Wayland
// and XWayland) and a headless sway, never by plain ctest. The pointer is real: xdotool
// drives the X server weston's window sits in, so presses and drags go through the
// compositor's own seat; where the window is comes from the compositor's scene graph.
#include "Vesk_entry.h"
#include "gui/background_clipboard.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

QString compositor()
{
    return qEnvironmentVariable("ONDREL_DESKTOP");
}

bool run(const QString &program, const QStringList &args, const QProcessEnvironment &env, QByteArray *out = nullptr)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << program << args << "failed:" << p.readAllStandardError();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

// The pointer on the X server that weston's output window is in (at its origin, so X screen
// and compositor coordinates are the same).
bool xdo(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("ONDREL_DESKTOP_X11"));
    return run(QStringLiteral("xdotool"), args, env);
}

QStringList at(QPoint p)
{
    return {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())};
}

// Where weston has the top-level titled `title`: its view's rectangle, or null.
QRect compositor_rect(const QString &title)
{
    QByteArray graph;
    if (!run(QStringLiteral("weston-debug"), {QStringLiteral("scene-graph")}, QProcessEnvironment::systemEnvironment(),
             &graph))
        return {};
    static const QRegularExpression position(
        QStringLiteral(R"(position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\))"));
    const QString marker = QLatin1Char('\'') + title + QLatin1Char('\'');
    bool in_view = false;
    for (const QString &line : QString::fromUtf8(graph).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("View ")))
            in_view = line.contains(marker);
        else if (in_view) {
            const auto m = position.match(line);
            if (m.hasMatch())
                return QRect(QPoint(m.captured(1).toInt(), m.captured(2).toInt()),
                             QPoint(m.captured(3).toInt() - 1, m.captured(4).toInt() - 1));
        }
    }
    return {};
}

bool near(const QRect &a, const QRect &b)
{
    return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1 && std::abs(a.width() - b.width()) <= 1
        && std::abs(a.height() - b.height()) <= 1;
}

// A main window with a title of its own, so that its view is told from any other.
struct Shown
{
    MainWindow w{true, QString::fromLatin1(icon_base64)};
    QString title;
    QRect placed;
    // Weston frames an X11 window, even an undecorated one, in a view with a margin all
    // round; a Wayland window's view is the window.
    int margin = 0;

    explicit Shown(const QString &name) : title(QStringLiteral("ondrel-") + name)
    {
        w.setWindowTitle(title);
        w.resize(640, 420);
        w.show();
    }
    // Waits until the compositor shows the window where it will stay.
    bool settle()
    {
        if (!QTest::qWaitForWindowExposed(&w, 10000))
            return false;
        QRect last;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            const QRect now = compositor_rect(title);
            const QSize extra = now.size() - w.size();
            if (!now.isNull() && now == last && extra.width() == extra.height() && extra.width() % 2 == 0
                && extra.width() >= 0) {
                margin = extra.width() / 2;
                placed = content(now);
                return true;
            }
            last = now;
            QTest::qWait(100);
        }
        QByteArray graph;
        run(QStringLiteral("weston-debug"), {QStringLiteral("scene-graph")}, QProcessEnvironment::systemEnvironment(),
            &graph);
        qWarning().noquote() << "not settled: last" << last << "size" << w.size() << "\n" << graph;
        return false;
    }
    QRect content(const QRect &view) const
    {
        return view.isNull() ? view : view.adjusted(margin, margin, -margin, -margin);
    }
    // Where the compositor shows the window itself now.
    QRect shown() const { return content(compositor_rect(title)); }
};

// Presses at `from`, once the window has seen the pointer there, drags by `by` and lets go
// once the compositor shows the window as `expected` (or never). The press must have reached
// the window before the pointer moves, since a compositor's move or resize starts where the
// pointer is when the window asks for it; and the window must have drawn itself at the new
// size before the release, as a hand's drag would wait, since weston keeps a window's
// far edge in place only for a size drawn while the drag lasts.
bool drag(const Shown &s, QPoint from, QPoint by, int zone, const QRect &expected)
{
    const MainWindow &w = s.w;
    if (!xdo(at(from + QPoint(by.x() > 0 ? -30 : 30, 0))) || !xdo(at(from)))
        return false;
    if (!QTest::qWaitFor([&] { return w.move_case == zone; }, 5000)) {
        // Where the X server has the pointer tells a pointer that went elsewhere from a window
        // that does not see it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("ONDREL_DESKTOP_X11"));
        QByteArray where;
        run(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")}, env, &where);
        qWarning().noquote() << "zone" << w.move_case << "instead of" << zone << "with the pointer put at" << from
                             << "; the X server has it at" << where.trimmed();
        return false;
    }
    int presses = 0;
    struct PressCounter : QObject
    {
        int *count;
        explicit PressCounter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::MouseButtonPress)
                ++*count;
            return false;
        }
    } counter(&presses);
    qApp->installEventFilter(&counter);
    const bool pressed = xdo({QStringLiteral("mousedown"), QStringLiteral("1")})
        && QTest::qWaitFor([&] { return presses > 0; }, 5000);
    qApp->removeEventFilter(&counter);
    if (!pressed)
        return false;
    // The window's request is sent once the press has been handled; a turn of the event
    // loop flushes it before the first motion is made.
    QCoreApplication::processEvents();
    for (int step = 1; step <= 4; ++step) {
        if (!xdo(at(from + by * step / 4)))
            return false;
        QCoreApplication::processEvents();
    }
    const bool arrived = QTest::qWaitFor([&] { return near(s.shown(), expected); }, 10000);
    return xdo({QStringLiteral("mouseup"), QStringLiteral("1")}) && arrived;
}

} // namespace

class TestDesktopSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        if (compositor().isEmpty())
            QSKIP("runs inside tests/desktop/run.sh only");
    }

    void dragsAreExact_data()
    {
        QTest::addColumn<int>("zone");
        QTest::addColumn<QPoint>("by");
        // Each edge's travel is pointed both ways across the rows; the window grows or
        // shrinks by exactly the pointer's travel along the dragged edges.
        QTest::newRow("title bar") << 0 << QPoint(57, 43);
        QTest::newRow("top-left corner") << 1 << QPoint(-31, -22);
        QTest::newRow("top-right corner") << 2 << QPoint(44, 26);
        QTest::newRow("bottom-left corner") << 3 << QPoint(29, -35);
        QTest::newRow("bottom-right corner") << 4 << QPoint(52, 38);
        QTest::newRow("left edge") << 5 << QPoint(-47, 0);
        QTest::newRow("top edge") << 6 << QPoint(0, 33);
        QTest::newRow("right edge") << 7 << QPoint(-41, 0);
        QTest::newRow("bottom edge") << 8 << QPoint(0, 45);
    }
    void dragsAreExact()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        QFETCH(int, zone);
        QFETCH(QPoint, by);
        Shown s(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        QVERIFY(s.settle());
        MainWindow &w = s.w;
        const QRect r = s.placed;
        // The outermost pixel of each edge: there the fallback resize (its edge jumps to
        // the pointer) and the compositor's agree within a pixel.
        const int right = r.width() - 1, bottom = r.height() - 1;
        const QPoint local_at[] = {w.title->mapTo(&w, QPoint(40, w.title->height() / 2)),
                                   {0, 0},
                                   {right, 0},
                                   {0, bottom},
                                   {right, bottom},
                                   {0, r.height() / 2},
                                   {r.width() / 2, 0},
                                   {right, r.height() / 2},
                                   {r.width() / 2, bottom}};
        // The pointer cannot leave the output: where the travel would take it out, it goes
        // the other way.
        const QRect output = QGuiApplication::primaryScreen()->geometry().adjusted(2, 2, -2, -2);
        const QPoint from = r.topLeft() + local_at[zone];
        if (!output.contains(QPoint(from.x() + by.x(), from.y())))
            by.rx() = -by.x();
        if (!output.contains(QPoint(from.x(), from.y() + by.y())))
            by.ry() = -by.y();
        QRect expected = r;
        const Qt::Edges edges = vesk_zone_edges(zone);
        if (zone == 0)
            expected.translate(by);
        if (edges & Qt::LeftEdge)
            expected.setLeft(r.left() + by.x());
        if (edges & Qt::RightEdge)
            expected.setRight(r.right() + by.x());
        if (edges & Qt::TopEdge)
            expected.setTop(r.top() + by.y());
        if (edges & Qt::BottomEdge)
            expected.setBottom(r.bottom() + by.y());
        // Weston 10's X11 window manager resizes an undecorated window by its frame, shadow
        // margins included: the window comes out twice the margin wider and taller (away from
        // the dragged edges), then follows the pointer exactly. Its bug, pinned so that a
        // fixed weston is noticed; the window's own resize is no way out, as weston ignores
        // where an X11 client moves itself.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && zone != 0) {
            const int grown = 2 * s.margin;
            const bool left = edges & Qt::LeftEdge, top = edges & Qt::TopEdge;
            expected.adjust(left ? -grown : 0, top ? -grown : 0, left ? 0 : grown, top ? 0 : grown);
        }
        const bool dragged = drag(s, from, by, zone, expected);
        QRect now;
        QVERIFY2(QTest::qWaitFor([&] { return near(now = s.shown(), expected); }, 10000),
                 qPrintable(QStringLiteral("compositor has (%1,%2 %3x%4), expected (%5,%6 %7x%8)")
                                .arg(now.x())
                                .arg(now.y())
                                .arg(now.width())
                                .arg(now.height())
                                .arg(expected.x())
                                .arg(expected.y())
                                .arg(expected.width())
                                .arg(expected.height())));
        if (!dragged) {
            QByteArray graph;
            run(QStringLiteral("weston-debug"), {QStringLiteral("scene-graph")},
                QProcessEnvironment::systemEnvironment(), &graph);
            qWarning().noquote() << "window" << w.geometry() << "margin" << s.margin << graph;
        }
        QVERIFY(dragged);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::abs(w.width() - expected.width()) <= 1 && std::abs(w.height() - expected.height()) <= 1, 10000);
        QVERIFY(!w.mousePressed);
    }

    void doubleClickMaximisesAndRestores()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        Shown s(QStringLiteral("double-click"));
        QVERIFY(s.settle());
        const QPoint on_title = s.placed.topLeft() + s.w.title->mapTo(&s.w, QPoint(40, s.w.title->height() / 2));
        QVERIFY(xdo(at(on_title)));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                     QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(s.w.isMaximized(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(s.w.width() > s.placed.width(), 10000);
        // Maximised, the bar is at the output's top left (below weston's panel).
        QRect maximised;
        QTRY_VERIFY_WITH_TIMEOUT((maximised = s.shown()).width() > s.placed.width(), 10000);
        QVERIFY(xdo(at(maximised.topLeft() + s.w.title->mapTo(&s.w, QPoint(40, s.w.title->height() / 2)))));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                     QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(!s.w.isMaximized(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(s.w.size(), s.placed.size(), 10000);
    }

    void closeButtonCloses()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        Shown s(QStringLiteral("close"));
        QVERIFY(s.settle());
        const QPoint on_close = s.placed.topLeft()
            + s.w.title->close_button->mapTo(&s.w, s.w.title->close_button->rect().center());
        QVERIFY(xdo(at(on_close)));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(!s.w.isVisible(), 10000);
    }

    void minimiseHidesTheWindow()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            QSKIP("under weston 10 an X11 window that asks to be iconified stays shown");
        Shown s(QStringLiteral("minimise"));
        QVERIFY(s.settle());
        QPushButton *min = s.w.title->min_button;
        QVERIFY(xdo(at(s.placed.topLeft() + min->mapTo(&s.w, min->rect().center()))));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        // Weston takes a minimised window off every layer it shows.
        QTRY_VERIFY_WITH_TIMEOUT(compositor_rect(s.title).isNull(), 10000);
    }

    void pinOnTopKeepsTheWindowUsable()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        Shown s(QStringLiteral("pin"));
        QVERIFY(s.settle());
        MainWindow &w = s.w;
        QVERIFY(xdo(at(s.placed.topLeft() + w.stay_on_top->mapTo(&w, QPoint(8, w.stay_on_top->height() / 2)))));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(w.stay_on_top->isChecked(), 10000);
        QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
        // Setting the flag makes the window anew: it must come back and still move.
        QVERIFY(s.settle());
        const QPoint by(35, 25);
        QRect expected = s.placed.translated(by);
        QVERIFY(drag(s, s.placed.topLeft() + w.title->mapTo(&w, QPoint(40, w.title->height() / 2)), by, 0, expected));
        QTRY_VERIFY_WITH_TIMEOUT(near(s.shown(), expected), 10000);
    }

    // A copy made in another program while the window is not active is in the pane when
    // the user comes back, by the activation itself: the poll is cut off.
    void copyArrivesOnActivation()
    {
        if (compositor() != QLatin1String("weston"))
            QSKIP("the pointer is driven in weston's session only");
        Shown s(QStringLiteral("activation"));
        QVERIFY(s.settle());
        MainWindow &w = s.w;
        QObject::disconnect(&w.timer, nullptr, &w, nullptr);
        w.enable_copy_translate->setChecked(true);
        const QPoint in_pane = s.placed.topLeft() + w.text_input_box->mapTo(&w, w.text_input_box->rect().center());
        QVERIFY(xdo(at(in_pane)));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationActive, 10000);

        // Another program takes the focus (weston offers no background copying, so wl-copy
        // shows a surface of its own to copy from) and copies.
        const QString copied = QStringLiteral("在别处复制的文字 %1").arg(QCoreApplication::applicationPid());
        QSignalSpy states(qApp, &QGuiApplication::applicationStateChanged);
        QVERIFY(run(QStringLiteral("wl-copy"), {copied}, QProcessEnvironment::systemEnvironment()));
        // The window really lost the activation, so that the click below brings the user back.
        const auto went_inactive = [&states] {
            for (const QList<QVariant> &change : states)
                if (change.first().value<Qt::ApplicationState>() != Qt::ApplicationActive)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(went_inactive(), 10000);

        // The user comes back.
        QVERIFY(xdo(at(in_pane + QPoint(5, 5))));
        QElapsedTimer since_click;
        since_click.start();
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE_WITH_TIMEOUT(w.text_input_box->toPlainText(), copied, 10000);
        qInfo("copy in the pane %lld ms after the click", since_click.elapsed());
    }

    // On sway the copy arrives while another workspace has the focus, through our own
    // data-control client; Qt's clipboard has not even heard of it.
    void backgroundCapture()
    {
        if (compositor() != QLatin1String("sway"))
            QSKIP("needs a compositor with data-control");
        QVERIFY2(ondrel::BackgroundClipboard::built_in(), "built without libwayland-client");
        Shown s(QStringLiteral("background"));
        QVERIFY(QTest::qWaitForWindowExposed(&s.w, 10000));
        MainWindow &w = s.w;
        QVERIFY(w.background_clipboard);
        // Focused first, so that leaving for another workspace really takes the focus away.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationActive, 10000);
        QObject::disconnect(&w.timer, nullptr, &w, nullptr);
        w.enable_copy_translate->setChecked(true);
        QVERIFY(!w.enable_copy_translate->toolTip().contains(QStringLiteral("GNOME")));

        QVERIFY(run(QStringLiteral("swaymsg"), {QStringLiteral("workspace"), QStringLiteral("elsewhere")},
                    QProcessEnvironment::systemEnvironment()));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::applicationState() != Qt::ApplicationActive, 10000);

        const QString copied = QStringLiteral("后台复制 %1").arg(QCoreApplication::applicationPid());
        // What held when the copy reached the pane: not active, and Qt's clipboard unaware.
        bool arrived = false;
        Qt::ApplicationState state_then = Qt::ApplicationActive;
        QString qt_clipboard_then;
        QObject::connect(w.text_input_box, &QTextEdit::textChanged, &w, [&] {
            if (arrived || w.text_input_box->toPlainText() != copied)
                return;
            arrived = true;
            state_then = QGuiApplication::applicationState();
            qt_clipboard_then = QGuiApplication::clipboard()->text();
        });
        QElapsedTimer since_copy;
        since_copy.start();
        QVERIFY(run(QStringLiteral("wl-copy"), {copied}, QProcessEnvironment::systemEnvironment()));
        QTRY_VERIFY_WITH_TIMEOUT(arrived, 10000);
        qInfo("copy in the pane %lld ms after wl-copy started", since_copy.elapsed());
        QVERIFY(state_then != Qt::ApplicationActive);
        QVERIFY(qt_clipboard_then != copied);

        // Copies follow one another; a copy without text (an image) counts as no text, as
        // Qt's clipboard would read it.
        const QString second = QStringLiteral("second copy\nwith two lines");
        QVERIFY(run(QStringLiteral("wl-copy"), {second}, QProcessEnvironment::systemEnvironment()));
        QTRY_COMPARE_WITH_TIMEOUT(w.text_input_box->toPlainText(), second, 10000);
        QVERIFY(run(QStringLiteral("wl-copy"),
                    {QStringLiteral("--type"), QStringLiteral("image/png"), QStringLiteral("x")},
                    QProcessEnvironment::systemEnvironment()));
        QTRY_COMPARE_WITH_TIMEOUT(w.background_clipboard->text(), QString(), 10000);

        QVERIFY(run(QStringLiteral("swaymsg"), {QStringLiteral("workspace"), QStringLiteral("1")},
                    QProcessEnvironment::systemEnvironment()));
    }
};

QTEST_MAIN(TestDesktopSession)
#include "TestDesktopSession.moc"
