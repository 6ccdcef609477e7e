#include "Vesk_entry.h"

#include "windows/Vesk_index.h"
#include "windows/Vesk_main.h"

#include <QApplication>
#include <QFont>
#include <QSysInfo>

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
    QApplication::exec();

    MainWindow window(light_switch, QString::fromLatin1(icon_base64));
    window.show();
    QApplication::exec();
    return 0;
}
