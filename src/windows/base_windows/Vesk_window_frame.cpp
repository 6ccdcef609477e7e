/*
 * Supplies theme sheets and a frameless window that does its own edge resizing. Hovering maps the
 * pointer to a zone number kept in move_case, and a press acts on the zone found by the last
 * hover. The press first offers the resize to the platform; if that is declined, the mousePressed
 * and changing_window flags make later moves compute the geometry until release. The three mouse
 * handlers do nothing when os is "mac".
 */
#include "Vesk_window_frame.h"

#include "Vesk_title_bar.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QSysInfo>
#include <QWindow>

#include <cstdlib>

// Kept at global scope because Q_INIT_RESOURCE declares an external function and fails to link
// from inside a namespace.
static void init_qdarkstyle_resources()
{
    Q_INIT_RESOURCE(lightstyle);
    Q_INIT_RESOURCE(darkstyle);
}

QString vesk_apply_button_background(const QString &sheet, bool light_switch)
{
    static const QString marker = QStringLiteral("QPushButton {\n  background-color: #");
    const qsizetype at = sheet.indexOf(marker);
    if (at < 0)
        return sheet;
    QString out = sheet;
    // Overwrites exactly the six hex digits after the '#', so "#123456;" becomes "#FAFAFA;" in the
    // light theme. The marker must match the sheet's line break and two-space indent.
    out.replace(at + marker.size(), 6, light_switch ? QStringLiteral("FAFAFA") : QStringLiteral("19232D"));
    return out;
}

QString vesk_theme_sheet(bool light_switch)
{
    // The comma expression registers the resources on the first call, before any ":/" path is
    // opened.
    static const bool once = (init_qdarkstyle_resources(), true);
    Q_UNUSED(once);
    QFile file(light_switch ? QStringLiteral(":/qdarkstyle/light/lightstyle.qss")
                            : QStringLiteral(":/qdarkstyle/dark/darkstyle.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString vesk_os_kind(const QString &pretty_product_name)
{
    return pretty_product_name.contains(QStringLiteral("mac"), Qt::CaseSensitive) ? QStringLiteral("mac")
                                                                                  : QStringLiteral("win");
}

Vesk_window_frame::Vesk_window_frame(bool light_switch_, const QString &icon_base64)
    : QMainWindow(nullptr),
      light_switch(light_switch_)
{
    choose_style();
    icon_b64_data = icon_base64;
    QPixmap pixmap;
    // Data that does not decode leaves the pixmap null and the window without an icon of its own;
    // nothing is reported.
    pixmap.loadFromData(QByteArray::fromBase64(icon_base64.toLatin1()));
    setWindowIcon(QIcon(pixmap));
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, moves arrive only while a button is held, and the hover zone would never
    // be updated.
    setMouseTracking(true);
    os = vesk_os_kind(QSysInfo::prettyProductName());
    if (os != QLatin1String("mac")) {
        mousePressed = false;
        move_case = 0;
        changing_window = false;
    }
}

void Vesk_window_frame::choose_style()
{
    // The constructor and the first set_widgets both choose the same sheet; setting it again
    // unchanged would only make Qt parse it once more (about 8 ms).
    const QString sheet = vesk_apply_button_background(vesk_theme_sheet(light_switch), light_switch);
    if (sheet != styleSheet())
        setStyleSheet(sheet);
    // Deferred deletion lets this run from one of the old bar's own handlers. The new bar is a
    // plain child; placing it in a layout is left to the caller.
    if (title)
        title->deleteLater();
    title = new Vesk_title_bar(this);
}

void vesk_center_on_primary_screen(QWidget *window)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    // An 800x600 frame on a 1920x1040 area at the origin ends up at (560, 220).
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void Vesk_window_frame::center()
{
    vesk_center_on_primary_screen(this);
}

// Corners are tested first, since the edge tests would also match there. For 400x300 with band 10,
// (5, 5) gives 1 and (395, 150) gives 7, but (390, 150) gives 0 because the distance must be below
// the band.
int vesk_resize_zone(const QPoint &local_pos, const QSize &size, int band)
{
    const int x = local_pos.x(), y = local_pos.y(), w = size.width(), h = size.height(), b = band;
    if (x < b && y < b)
        return 1;
    if (std::abs(x - w) < b && y < b)
        return 2;
    if (x < b && std::abs(y - h) < b)
        return 3;
    if (std::abs(x - w) < b && std::abs(y - h) < b)
        return 4;
    if (std::abs(x) < b && 0 < y && y < h)
        return 5;
    if (std::abs(y) < b && 0 < x && x < w)
        return 6;
    if (std::abs(x - w) < b && 0 < y && y < h)
        return 7;
    if (std::abs(y - h) < b && 0 < x && x < w)
        return 8;
    return 0;
}

Qt::Edges vesk_zone_edges(int move_case)
{
    switch (move_case) {
    case 1: return Qt::TopEdge | Qt::LeftEdge;
    case 2: return Qt::TopEdge | Qt::RightEdge;
    case 3: return Qt::BottomEdge | Qt::LeftEdge;
    case 4: return Qt::BottomEdge | Qt::RightEdge;
    case 5: return Qt::LeftEdge;
    case 6: return Qt::TopEdge;
    case 7: return Qt::RightEdge;
    case 8: return Qt::BottomEdge;
    default: return {};
    }
}

void Vesk_window_frame::hover_at(const QPoint &local_pos)
{
    move_case = vesk_resize_zone(local_pos, size(), resize_band);
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (move_case) {
    case 1:
    case 4: shape = Qt::SizeFDiagCursor; break;
    case 2:
    case 3: shape = Qt::SizeBDiagCursor; break;
    case 5:
    case 7: shape = Qt::SizeHorCursor; break;
    case 6:
    case 8: shape = Qt::SizeVerCursor; break;
    default: break;
    }
    setCursor(QCursor(shape));
}

// The side opposite the dragged one stays put. With left 100 and width 400, dragging the left edge
// to 80 gives width 420, so the right edge remains at 500.
void Vesk_window_frame::resize_to(const QPoint &p)
{
    const int L = geometry().left(), T = geometry().top(), W = width(), H = height();
    const int px = p.x(), py = p.y();
    int nx = L, ny = T, nw = W, nh = H;
    switch (move_case) {
    case 1:
        nx = px;
        ny = py;
        nw = L + W - px;
        nh = T + H - py;
        break;
    case 2:
        ny = py;
        nw = px - L;
        nh = T + H - py;
        break;
    case 3:
        nx = px;
        nw = L + W - px;
        nh = py - T;
        break;
    case 4:
        nw = px - L;
        nh = py - T;
        break;
    case 5:
        nx = px;
        nw = L + W - px;
        break;
    case 6:
        ny = py;
        nh = T + H - py;
        break;
    case 7: nw = px - L; break;
    case 8: nh = py - T; break;
    default: return;
    }
    // A pointer dragged past the opposite side would give a zero or negative size; that move is
    // dropped and the last geometry kept.
    if (nw > 0 && nh > 0) {
        move(nx, ny);
        resize(nw, nh);
    }
}

void Vesk_window_frame::mousePressEvent(QMouseEvent *event)
{
    if (os == QLatin1String("mac"))
        return;
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    if (move_case > 0) {
        // The compositor resizes exactly and on Wayland is the only one that can; it then
        // owns the gesture and may keep the release from us, so nothing stays pressed here.
        QWindow *handle = windowHandle();
        if (handle && handle->startSystemResize(vesk_zone_edges(move_case))) {
            mousePressed = false;
            changing_window = false;
            return;
        }
        changing_window = true;
    }
    // Also set for presses outside the zones. While it is set, hovering is suspended, so move_case
    // cannot change in the middle of a drag.
    mousePressed = true;
}

void Vesk_window_frame::mouseReleaseEvent(QMouseEvent *event)
{
    if (os == QLatin1String("mac"))
        return;
    mousePressed = false;
    changing_window = false;
    event->accept();
}

void Vesk_window_frame::mouseMoveEvent(QMouseEvent *event)
{
    if (os == QLatin1String("mac"))
        return;
    if (!mousePressed) {
        hover_at(event->position().toPoint());
        return;
    }
    if (changing_window)
        resize_to(event->globalPosition().toPoint());
}
