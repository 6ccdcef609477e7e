#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QTimer>

class QLabel;

// Splash: the logo, frameless and on top, closing itself 500 ms after construction.
class IndexWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit IndexWindow(const QString &icon_base64);

    void center();

    QString transparent_icon_base64;
    QPixmap indexpixmap;
    QLabel *indexlabel = nullptr;
    QTimer timer_close;

public Q_SLOTS:
    void close_self();
};
