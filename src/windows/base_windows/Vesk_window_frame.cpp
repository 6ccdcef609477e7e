#include "Vesk_window_frame.h"

#include "Vesk_title_bar.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QSysInfo>

#include <cstdlib>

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
    out.replace(at + marker.size(), 6, light_switch ? QStringLiteral("FAFAFA") : QStringLiteral("19232D"));
    return out;
}

QString vesk_theme_sheet(bool light_switch)
{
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
    pixmap.loadFromData(QByteArray::fromBase64(icon_base64.toLatin1()));
    setWindowIcon(QIcon(pixmap));
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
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
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void Vesk_window_frame::center()
{
    vesk_center_on_primary_screen(this);
}

void Vesk_window_frame::hover_at(const QPoint &global_pos)
{
    const int x = global_pos.x() - geometry().left();
    const int y = global_pos.y() - geometry().top();
    const int w = width();
    const int h = height();
    const int b = resize_band;
    move_case = 0;
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (x < b && y < b) {
        move_case = 1;
        shape = Qt::SizeFDiagCursor;
    } else if (std::abs(x - w) < b && y < b) {
        move_case = 2;
        shape = Qt::SizeBDiagCursor;
    } else if (x < b && std::abs(y - h) < b) {
        move_case = 3;
        shape = Qt::SizeBDiagCursor;
    } else if (std::abs(x - w) < b && std::abs(y - h) < b) {
        move_case = 4;
        shape = Qt::SizeFDiagCursor;
    } else if (std::abs(x) < b && 0 < y && y < h) {
        move_case = 5;
        shape = Qt::SizeHorCursor;
    } else if (std::abs(y) < b && 0 < x && x < w) {
        move_case = 6;
        shape = Qt::SizeVerCursor;
    } else if (std::abs(x - w) < b && 0 < y && y < h) {
        move_case = 7;
        shape = Qt::SizeHorCursor;
    } else if (std::abs(y - h) < b && 0 < x && x < w) {
        move_case = 8;
        shape = Qt::SizeVerCursor;
    }
    setCursor(QCursor(shape));
}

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
    if (move_case > 0)
        changing_window = true;
    mousePressed = true;
    event->accept();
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
    const QPoint global = event->globalPosition().toPoint();
    if (!mousePressed) {
        hover_at(global);
        return;
    }
    if (changing_window)
        resize_to(global);
}
