#include "Vesk_entry.h"

#include "windows/Vesk_index.h"
#include "windows/Vesk_main.h"

#include <QApplication>
#include <QFont>
#include <QSysInfo>
#include <QTimer>

bool vesk_light_switch_for(const QTime &local_time)
{
    const int hour = local_time.hour();
    return hour >= 6 && hour < 21;
}

int vesk_entry(int argc, char **argv, const std::function<QTime()> &clock)
{
    QApplication app(argc, argv);
    if (vesk_os_kind(QSysInfo::prettyProductName()) != QLatin1String("mac"))
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    const bool light_switch = vesk_light_switch_for(clock());

    IndexWindow splash(QString::fromLatin1(transparent_icon_base64));
    splash.show();
    // Fonts are looked up and glyphs rasterised on first use. Doing it while the splash is up
    // (the loop idles then, and the splash has painted by 50 ms) takes fontconfig's start, the
    // loading of the Chinese and icon fonts and the glyphs' rendering off the main window's path.
    QTimer::singleShot(50, &splash, [] { warm_up_main_window_glyphs(); });
    QApplication::exec();

    MainWindow window(light_switch, QString::fromLatin1(icon_base64));
    window.show();
    QApplication::exec();
    return 0;
}
