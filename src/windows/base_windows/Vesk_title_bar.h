#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class Vesk_window_frame;

// The window's own title bar: bold title, minimise / maximise-restore / close, drag to move,
// double-click to maximise or restore.
class Vesk_title_bar : public QWidget
{
    Q_OBJECT
public:
    explicit Vesk_title_bar(Vesk_window_frame *parentwindow);

    QString icon_color;
    QLabel *title_label = nullptr;
    QPushButton *min_button = nullptr;
    QPushButton *max_button = nullptr;
    QPushButton *close_button = nullptr;

public Q_SLOTS:
    void toggleMaximized();
    void updateWindowTitle(const QString &title);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    // Once laid out the bar sits in the central widget; the window is then its grandparent.
    QWidget *grandparent_window() const;

    Vesk_window_frame *m_window;
    // The compositor took the last press's drag: moves that still reach us move nothing.
    bool m_system_move = false;
};
