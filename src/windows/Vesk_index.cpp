#include "Vesk_index.h"

#include "windows/base_windows/Vesk_window_frame.h"

#include <QLabel>

IndexWindow::IndexWindow(const QString &icon_base64) : QMainWindow(nullptr), transparent_icon_base64(icon_base64)
{
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_NoSystemBackground);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);

    indexpixmap.loadFromData(QByteArray::fromBase64(icon_base64.toLatin1()));

    indexlabel = new QLabel;
    indexlabel->setPixmap(indexpixmap);
    indexlabel->setAttribute(Qt::WA_NoSystemBackground);
    indexlabel->setAlignment(Qt::AlignCenter);

    // Precise: a coarse timer may fire up to 5 % (25 ms) late, and the main window waits on it.
    timer_close.setTimerType(Qt::PreciseTimer);
    timer_close.start(500);
    connect(&timer_close, &QTimer::timeout, this, &IndexWindow::close_self);

    setCentralWidget(indexlabel);
    adjustSize();
    center();
}

void IndexWindow::close_self()
{
    // Single-shot in effect: once closed, later timeouts (none are wanted) change nothing.
    timer_close.stop();
    close();
}

void IndexWindow::center()
{
    vesk_center_on_primary_screen(this);
}
