/*
 * Builds a row of title text and three buttons, and turns mouse gestures on the bar into window
 * moves and maximise or restore. A left press stores the grab point in the frame's offset and asks
 * the platform to run the drag; if it declines, later moves shift the window by hand from that
 * stored point. Minimise and close go straight to the frame passed to the constructor, while
 * maximise and manual moves look the window up through the parent chain.
 */
#include "Vesk_title_bar.h"

#include "Vesk_window_frame.h"
#include "gui/icon_font.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

Vesk_title_bar::Vesk_title_bar(Vesk_window_frame *parentwindow) : QWidget(parentwindow), m_window(parentwindow)
{
    // Read once here, so a theme change needs a new bar; light_switch must be set before
    // construction.
    icon_color = parentwindow->light_switch ? QStringLiteral("black") : QStringLiteral("white");
    const QColor color(icon_color);

    title_label = new QLabel(parentwindow->windowTitle());
    title_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    title_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    min_button = new QPushButton;
    min_button->setIcon(ondrel::remix_icon(QStringLiteral("subtract-fill"), color));
    min_button->setToolTip(QStringLiteral("最小化"));
    connect(min_button, &QPushButton::clicked, parentwindow, &QWidget::showMinimized);

    max_button = new QPushButton;
    max_button->setIcon(ondrel::remix_icon(QStringLiteral("add-fill"), color));
    max_button->setToolTip(QStringLiteral("最大化"));
    connect(max_button, &QPushButton::clicked, this, &Vesk_title_bar::toggleMaximized);

    close_button = new QPushButton;
    close_button->setIcon(ondrel::remix_icon(QStringLiteral("close-fill"), color));
    close_button->setToolTip(QStringLiteral("关闭"));
    connect(close_button, &QPushButton::clicked, parentwindow, &QWidget::close);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(title_label);
    layout->addWidget(min_button);
    layout->addWidget(max_button);
    layout->addWidget(close_button);

    setStyleSheet(QStringLiteral("\n            border-radius: 10;\n            "));
    adjustSize();
}

// Null until the bar sits inside another widget: directly under the top-level frame there is no
// grandparent, and the callers then do nothing.
QWidget *Vesk_title_bar::grandparent_window() const
{
    QWidget *p = parentWidget();
    return p ? p->parentWidget() : nullptr;
}

void Vesk_title_bar::toggleMaximized()
{
    QWidget *w = grandparent_window();
    if (!w)
        return;
    if (w->isMaximized())
        w->showNormal();
    else
        w->showMaximized();
}

void Vesk_title_bar::updateWindowTitle(const QString &title)
{
    title_label->setText(title);
}

void Vesk_title_bar::mousePressEvent(QMouseEvent *event)
{
    m_system_move = false;
    if (event->button() == Qt::LeftButton) {
        m_window->offset = event->position().toPoint();
        // Moved by the compositor where it can (on Wayland only it can place the window);
        // otherwise (X11 without the window manager's support) by the moves below.
        QWindow *handle = window()->windowHandle();
        m_system_move = handle && handle->startSystemMove();
    }
    // Taken here either way: presses on the bar never reach the window's resize handlers.
    event->accept();
}

void Vesk_title_bar::mouseMoveEvent(QMouseEvent *event)
{
    // The comparison is exact, so holding a second button as well as the left one stops the drag.
    if (m_system_move || event->buttons() != Qt::LeftButton)
        return;
    QWidget *w = grandparent_window();
    if (!w)
        return;
    // With the window at (100, 50), a grab at (20, 5) and the pointer now at (27, 8), it moves to
    // (107, 53). The bar moves along, which brings the pointer back to the grab point.
    w->move(w->pos() + event->position().toPoint() - m_window->offset);
}

void Vesk_title_bar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        toggleMaximized();
    event->accept();
}
