/*
 * Checks how a frameless window turns pointer positions into resize zones and drags into new
 * geometry. Most tests send hand-built mouse events to a bare frame that is never shown, so
 * geometry changes synchronously and can be compared without waiting. A hover sets `move_case`, a
 * later press acts on that value, and moves with the button held reshape the window, so the order
 * hover, press, move matters. The last test repeats the essentials on a shown main window through
 * QTest's own pointer functions.
 */
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_window_frame.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// A bare frame at a known place: it spans x 100 to 499 and y 100 to 399, so a global point minus
// (100,100) is its window-local point. The expected values in the tables below depend on these
// numbers.
struct Frame : Vesk_window_frame
{
    Frame() : Vesk_window_frame(true, QString())
    {
        // Small enough that no row of `drags` reaches it (the narrowest result is 200 wide), so
        // clamping stays out of those results.
        setMinimumSize(50, 50);
        setGeometry(100, 100, 400, 300);
    }
};

// One pointer event at a global position, delivered to the window the way Qt would.
void mouse(QWidget &w, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // Uses the geometry at the time of the call: once a left or top drag has moved the frame, the
    // same global point gives another local one.
    const QPointF local = QPointF(global - w.geometry().topLeft());
    QMouseEvent ev(type, local, local, QPointF(global), button, buttons, Qt::NoModifier);
    // Delivery is synchronous, so callers can check the window's state on the next line without
    // running the event loop.
    QApplication::sendEvent(&w, &ev);
}

// One step of a drag script, with `at` in global coordinates.
struct Action
{
    // Hover and Move are both sent as `MouseMove`; Hover carries no buttons and picks the zone,
    // while Move carries those still held and drags.
    enum Kind { Hover, Press, Move, Release } kind;
    QPoint at;
    // Only Press and Release read this; the default lets left-button rows leave it out.
    Qt::MouseButton button = Qt::LeftButton;
};

} // namespace

// Lets the list travel through a test data column and `QFETCH`; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(QList<Action>)

class TestEdgeResize : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Rows sit on both sides of each band's limit. Global x 109 is local 9, the last of the left
    // band's ten pixels (0 to 9); 491 is local 391, the first of the right band's nine (391 to
    // 399). Where two bands meet, as at local (395,5), the corner wins over either edge.
    void zones_data()
    {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<int>("moveCase");
        QTest::addColumn<Qt::CursorShape>("shape");
        QTest::newRow("top-left corner") << QPoint(100, 100) << 1 << Qt::SizeFDiagCursor;
        QTest::newRow("top-right corner") << QPoint(495, 105) << 2 << Qt::SizeBDiagCursor;
        QTest::newRow("bottom-left corner") << QPoint(105, 395) << 3 << Qt::SizeBDiagCursor;
        QTest::newRow("bottom-right corner") << QPoint(495, 395) << 4 << Qt::SizeFDiagCursor;
        QTest::newRow("left edge, last pixel") << QPoint(109, 250) << 5 << Qt::SizeHorCursor;
        QTest::newRow("left edge is 10 wide") << QPoint(110, 250) << 0 << Qt::ArrowCursor;
        QTest::newRow("top edge") << QPoint(300, 109) << 6 << Qt::SizeVerCursor;
        QTest::newRow("right edge, first pixel") << QPoint(491, 250) << 7 << Qt::SizeHorCursor;
        QTest::newRow("right edge is 9 wide") << QPoint(490, 250) << 0 << Qt::ArrowCursor;
        QTest::newRow("bottom edge") << QPoint(300, 391) << 8 << Qt::SizeVerCursor;
        QTest::newRow("bottom edge is 9 wide") << QPoint(300, 390) << 0 << Qt::ArrowCursor;
        QTest::newRow("middle") << QPoint(300, 250) << 0 << Qt::ArrowCursor;
    }
    void zones()
    {
        QFETCH(QPoint, pointer);
        QFETCH(int, moveCase);
        QFETCH(Qt::CursorShape, shape);
        Frame w;
        w.move_case = 7; // stale value: every hover starts from 0
        mouse(w, QEvent::MouseMove, pointer, Qt::NoButton, Qt::NoButton);
        QCOMPARE(w.move_case, moveCase);
        QCOMPARE(w.cursor().shape(), shape);
    }

    // Edges come from the event's window-local position: on Wayland the global position and
    // geometry() are Qt's guesses, so a frame placed anywhere must find the same zones.
    void zonesFromLocalPosition()
    {
        Frame w;
        // Local x 395 is in the right band of the 400-wide frame. Worked out from the global point
        // it would be 7 - 100 = -93, far from that edge, so zone 7 can only come from the local
        // position.
        const QPointF local(395, 150);
        QMouseEvent ev(QEvent::MouseMove, local, local, QPointF(7, 7), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &ev);
        QCOMPARE(w.move_case, 7);
        QCOMPARE(w.cursor().shape(), Qt::SizeHorCursor);
    }

    void zoneEdges_data()
    {
        QTest::addColumn<int>("moveCase");
        QTest::addColumn<Qt::Edges>("edges");
        QTest::newRow("none") << 0 << Qt::Edges();
        QTest::newRow("top-left") << 1 << (Qt::TopEdge | Qt::LeftEdge);
        QTest::newRow("top-right") << 2 << (Qt::TopEdge | Qt::RightEdge);
        QTest::newRow("bottom-left") << 3 << (Qt::BottomEdge | Qt::LeftEdge);
        QTest::newRow("bottom-right") << 4 << (Qt::BottomEdge | Qt::RightEdge);
        // A single edge is wrapped because the column holds `Qt::Edges` and the value's type must
        // match it; the corner rows already get that type from the `|`.
        QTest::newRow("left") << 5 << Qt::Edges(Qt::LeftEdge);
        QTest::newRow("top") << 6 << Qt::Edges(Qt::TopEdge);
        QTest::newRow("right") << 7 << Qt::Edges(Qt::RightEdge);
        QTest::newRow("bottom") << 8 << Qt::Edges(Qt::BottomEdge);
        // A number past the last zone gives no edges, just as zone 0 does.
        QTest::newRow("out of range") << 9 << Qt::Edges();
    }
    void zoneEdges()
    {
        QFETCH(int, moveCase);
        QFETCH(Qt::Edges, edges);
        QCOMPARE(vesk_zone_edges(moveCase), edges);
    }

    // The dragged edge goes to the pointer and the opposite one stays, at x 500 or y 400 for left
    // and top drags, at x 100 or y 100 for right and bottom ones. The last two columns are the
    // final `mousePressed` and `changing_window`.
    void drags_data()
    {
        QTest::addColumn<QList<Action>>("actions");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<bool>("changing");
        using A = Action;
        QTest::newRow("bottom-right to (600,500)")
            << QList<A>{{A::Hover, {495, 395}}, {A::Press, {495, 395}}, {A::Move, {600, 500}}}
            << QRect(100, 100, 500, 400) << true << true;
        // Right and bottom stay put: the width becomes 500 - 50 = 450 and the height 400 - 60 =
        // 340.
        QTest::newRow("top-left to (50,60)")
            << QList<A>{{A::Hover, {100, 100}}, {A::Press, {100, 100}}, {A::Move, {50, 60}}} << QRect(50, 60, 450, 340)
            << true << true;
        // The width would be 500 - 520 = -20, so this move is dropped, but the drag itself stays
        // alive.
        QTest::newRow("left past the right edge is ignored")
            << QList<A>{{A::Hover, {105, 250}}, {A::Press, {105, 250}}, {A::Move, {520, 250}}}
            << QRect(100, 100, 400, 300) << true << true;
        // The ignored move leaves no trace: back at x 300 the width is 500 - 300 = 200.
        QTest::newRow("left past the right edge, then back")
            << QList<A>{{A::Hover, {105, 250}}, {A::Press, {105, 250}}, {A::Move, {520, 250}}, {A::Move, {300, 250}}}
            << QRect(300, 100, 200, 300) << true << true;
        QTest::newRow("top edge") << QList<A>{{A::Hover, {300, 105}}, {A::Press, {300, 105}}, {A::Move, {300, 80}}}
                                  << QRect(100, 80, 400, 320) << true << true;
        // The distance between the grab point and the edge is not kept: even a move to the press
        // point itself makes the width 495 - 100 = 395.
        QTest::newRow("right edge jumps to the pointer")
            << QList<A>{{A::Hover, {495, 250}}, {A::Press, {495, 250}}, {A::Move, {495, 250}}}
            << QRect(100, 100, 395, 300) << true << true;
        // `mousePressed` follows the left button wherever it goes down, whereas `changing_window`
        // also needs a zone.
        QTest::newRow("press outside every zone does nothing")
            << QList<A>{{A::Hover, {300, 250}}, {A::Press, {300, 250}}, {A::Move, {350, 300}}}
            << QRect(100, 100, 400, 300) << true << false;
        QTest::newRow("right button in a zone starts nothing")
            << QList<A>{{A::Hover, {495, 395}}, {A::Press, {495, 395}, Qt::RightButton}, {A::Move, {600, 500}}}
            << QRect(100, 100, 400, 300) << false << false;
        QTest::newRow("release ends the resize")
            << QList<A>{{A::Hover, {495, 395}}, {A::Press, {495, 395}}, {A::Release, {495, 395}}, {A::Move, {600, 500}}}
            << QRect(100, 100, 400, 300) << false << false;
        // There is no hover between the release and the second press, and a press does not look
        // for the zone again, so zone 4 from the first hover still applies in the middle of the
        // window.
        QTest::newRow("press after release keeps the old zone") << QList<A>{{A::Hover, {495, 395}},
                                                                            {A::Press, {495, 395}},
                                                                            {A::Release, {495, 395}},
                                                                            {A::Press, {300, 250}},
                                                                            {A::Move, {600, 500}}}
                                                                << QRect(100, 100, 500, 400) << true << true;
    }
    void drags()
    {
        QFETCH(QList<Action>, actions);
        QFETCH(QRect, geometry);
        QFETCH(bool, pressed);
        QFETCH(bool, changing);
        Frame w;
        // Synthetic events do not update Qt's own button state, so the buttons held are tracked
        // here across the steps.
        Qt::MouseButtons held;
        for (const Action &a : actions) {
            switch (a.kind) {
            case Action::Hover: mouse(w, QEvent::MouseMove, a.at, Qt::NoButton, Qt::NoButton); break;
            case Action::Press:
                // As in Qt's real events, a press already includes its own button in the held set,
                // and a release no longer does.
                held |= a.button;
                mouse(w, QEvent::MouseButtonPress, a.at, a.button, held);
                break;
            case Action::Move: mouse(w, QEvent::MouseMove, a.at, Qt::NoButton, held); break;
            case Action::Release:
                held &= ~Qt::MouseButtons(a.button);
                mouse(w, QEvent::MouseButtonRelease, a.at, a.button, held);
                break;
            }
        }
        QCOMPARE(w.geometry(), geometry);
        QCOMPARE(w.mousePressed, pressed);
        QCOMPARE(w.changing_window, changing);
    }

    void minimumSizeSlides()
    {
        // The move is made before the toolkit clamps the size: the window slides.
        Frame w;
        // Replaces the frame's small minimum so that the drag below runs into it.
        w.setMinimumSize(200, 50);
        mouse(w, QEvent::MouseMove, {105, 250}, Qt::NoButton, Qt::NoButton);
        mouse(w, QEvent::MouseButtonPress, {105, 250}, Qt::LeftButton, Qt::LeftButton);
        mouse(w, QEvent::MouseMove, {450, 250}, Qt::NoButton, Qt::LeftButton);
        // The drag asks for a width of 500 - 450 = 50, which is positive and so not ignored. The
        // left edge goes to 450, the width is held at 200, and the right edge is pushed from 500
        // to 650.
        QCOMPARE(w.geometry(), QRect(450, 100, 200, 300));
    }

    // Through the real main window: its central widget covers everything, yet the rim resizes
    // and the panes and buttons keep their own cursors and clicks.
    void mainWindowRim()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Taken only after exposure, when the window has its actual place and size; the later
        // sizes are compared with this.
        const QRect before = w.geometry();
        const int midY = w.height() / 2;

        // Two pixels in and halfway down is within the left band and clear of both corners. The
        // zone is polled because the move may reach the window only through the event loop.
        QTest::mouseMove(&w, QPoint(2, midY));
        QTRY_COMPARE(w.move_case, 5);
        QCOMPARE(w.cursor().shape(), Qt::SizeHorCursor);

        // Over a pane the zone is dropped and the pane keeps its text cursor.
        const QPoint inPane = w.text_input_box->mapTo(&w, w.text_input_box->rect().center());
        QTest::mouseMove(&w, inPane);
        QTRY_COMPARE(w.move_case, 0);
        QCOMPARE(w.text_input_box->viewport()->cursor().shape(), Qt::IBeamCursor);

        // Bottom-right corner drag through the real event path.
        const QPoint corner(w.width() - 2, w.height() - 2);
        // This hover has to take effect before the press, which would otherwise find zone 0 left
        // from the pane and start no resize.
        QTest::mouseMove(&w, corner);
        QTRY_COMPARE(w.move_case, 4);
        QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, corner);
        QVERIFY(w.changing_window);
        QTest::mouseMove(&w, corner + QPoint(40, 30));
        // The corner lands on the pointer, and the grab was 2 pixels inside the size on each axis,
        // so a travel of (40,30) adds only (38,28).
        QTRY_COMPARE(w.geometry().size(), before.size() + QSize(38, 28));
        QCOMPARE(w.geometry().topLeft(), before.topLeft());
        QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, corner + QPoint(40, 30));
        QVERIFY(!w.changing_window);

        // A button still takes its click and starts no resize.
        w.text_output_box->setPlainText(QStringLiteral("x"));
        QSignalSpy clicked(w.back_button, &QPushButton::clicked);
        QTest::mouseClick(w.back_button, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(!w.mousePressed);
    }
};

// Creates the `QApplication` the widgets need and runs the slots; the moc output is included below
// because the `Q_OBJECT` class is defined in this source file.
QTEST_MAIN(TestEdgeResize)
#include "TestEdgeResize.moc"
