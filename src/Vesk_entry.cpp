#include "Vesk_entry.h"

#include "windows/Vesk_index.h"
#include "windows/Vesk_main.h"

#include "ondrel_version.h"

#include <QApplication>
#include <QFont>
#include <QSysInfo>
#include <QTimer>

#include <cstdio>
#include <cstring>

bool vesk_light_switch_for(const QTime &local_time)
{
    const int hour = local_time.hour();
    return hour >= 6 && hour < 21;
}

namespace {

const char *help_text()
{
    // The paths are the package's: the package is how the app is installed.
    return "Usage: ondrel [OPTION]\n"
           "\n"
           "Ondrel translates and polishes Chinese and English text in one window. It\n"
           "talks to ondrel-gateway, the service installed with it, which runs as the\n"
           "systemd user unit ondrel-gateway.service from login on.\n"
           "\n"
           "  -h, --help      Show this text.\n"
           "  --version       Print the version.\n"
           "Qt's own options (-platform, -style, ...) are passed on to Qt.\n"
           "\n"
           "Environment, read once at start-up:\n"
           "  ONDREL_SERVICE_URL    The service's base URL (default http://127.0.0.1:8787).\n"
           "                        An app started from the menu sees the line\n"
           "                        ONDREL_SERVICE_URL=URL written into\n"
           "                        ~/.config/environment.d/ondrel.conf from the next login.\n"
           "  ONDREL_SERVICE_TOKEN  Sent as \"Authorization: Bearer <token>\" when set.\n"
           "\n"
           "The gateway's settings: ~/.config/ondrel/gateway.env (every variable is in\n"
           "/usr/share/doc/ondrel/gateway.env.example); after a change run\n"
           "systemctl --user restart ondrel-gateway. What works and what to change:\n"
           "ondrel-gateway --check. Its log: journalctl --user -u ondrel-gateway.\n"
           "\n"
           "More: /usr/share/doc/ondrel/README.md, ondrel(1), ondrel-gateway(1).\n";
}

} // namespace

int vesk_entry(int argc, char **argv, const std::function<QTime()> &clock)
{
    // Answered before QApplication exists: both must work in a terminal without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help_text(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("ondrel " ONDREL_VERSION "\n", stdout);
            return 0;
        }
    }
    QApplication app(argc, argv);
    // The X11 window class is the application name: docks match it with the desktop entry's
    // StartupWMClass, and Wayland compositors the desktop file name with the entry itself.
    QApplication::setApplicationName(QStringLiteral("org.ondrel.Ondrel"));
    QApplication::setDesktopFileName(QStringLiteral("org.ondrel.Ondrel"));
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
