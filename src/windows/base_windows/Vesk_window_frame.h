#pragma once

#include <QMainWindow>
#include <QPoint>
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

    // Hover routing: a subclass whose children cover the window can forward their plain
    // moves here (with the pointer's global position) so the rim still shows resize cursors.
    void hover_at(const QPoint &global_pos);
    void resize_to(const QPoint &global_pos);
};
