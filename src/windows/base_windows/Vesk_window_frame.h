#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QSize>
#include <QString>

class Vesk_title_bar;

// The theme's ready-made sheet with its first push-button background replaced by FAFAFA
// (light) or 19232D (dark); a sheet without the marker comes back unchanged.
QString vesk_apply_button_background(const QString &sheet, bool light_switch);
// The vendored light or dark sheet as shipped.
QString vesk_theme_sheet(bool light_switch);
// "mac" when the pretty product name contains "mac" (case-sensitive), else "win".
QString vesk_os_kind(const QString &pretty_product_name);
// Moves the window so that its frame is centred on the primary screen's available area.
void vesk_center_on_primary_screen(QWidget *window);
// The resize zone (move_case) under a window-local point: 1-4 the corners top-left,
// top-right, bottom-left, bottom-right; 5-8 the edges left, top, right, bottom; 0 none.
int vesk_resize_zone(const QPoint &local_pos, const QSize &size, int band);
// The window edges a zone drags, as the compositor's resize request names them.
Qt::Edges vesk_zone_edges(int move_case);

// Frameless base window: theme sheet, window icon, own title bar and edge resizing.
class Vesk_window_frame : public QMainWindow
{
    Q_OBJECT
public:
    Vesk_window_frame(bool light_switch, const QString &icon_base64);

    void choose_style();
    void center();

    bool light_switch;
    Vesk_title_bar *title = nullptr;
    QString icon_b64_data;
    QString os;
    bool mousePressed = false;
    int move_case = 0;
    bool changing_window = false;
    QPoint offset{0, 0};

    static constexpr int resize_band = 10;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

    // The zone and cursor for a pointer at a window-local position. Local, because on
    // Wayland the window's global position is unknown to the client: global positions and
    // geometry() there are Qt's guesses, not where the compositor put the window.
    void hover_at(const QPoint &local_pos);
    // The fallback resize (no compositor request): the zone's edges follow the global pointer.
    void resize_to(const QPoint &global_pos);
};
