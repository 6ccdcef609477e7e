// Runs the real start-up sequence and watches it from inside the application: the splash
// alone for about half a second, then the main window, never both, and exit status 0.
#include "Vesk_entry.h"
#include "windows/Vesk_index.h"
#include "windows/Vesk_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {

// Filled in by the timer callback in watch and read by main once vesk_entry has returned. A raised
// flag is not lowered again, so a state seen in a single poll still counts at the end.
struct Observations
{
    bool splash_seen = false;
    bool splash_geometry_ok = false;
    bool both_at_once = false;
    bool main_before_splash_closed = false;
    bool main_seen = false;
    bool main_theme = false;
    bool font_ok = false;
    // Stays -1 if the main window never shows, which fails the 450 ms check in main.
    qint64 splash_ms = -1;
};

Observations obs;
QElapsedTimer since_start;

void watch()
{
    // Parented to qApp, so the timer needs a live application object and is deleted with it.
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [] {
        IndexWindow *splash = nullptr;
        MainWindow *main = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *s = qobject_cast<IndexWindow *>(w))
                splash = s;
            if (auto *m = qobject_cast<MainWindow *>(w))
                main = m;
        }
        if (splash && splash->isVisible()) {
            if (!obs.splash_seen) {
                obs.splash_seen = true;
                const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
                obs.splash_geometry_ok = splash->size() == QSize(300, 300)
                    && splash->frameGeometry().center() == avail.center();
                obs.font_ok = QApplication::font().family() == QStringLiteral("Microsoft YaHei UI")
                    && QApplication::font().pointSize() == 10;
            }
            // Mere existence counts here, even while the main window is still hidden; both_at_once
            // needs both to be visible.
            if (main)
                obs.main_before_splash_closed = true;
        }
        if (main && main->isVisible()) {
            if (splash && splash->isVisible())
                obs.both_at_once = true;
            if (!obs.main_seen) {
                obs.main_seen = true;
                obs.splash_ms = since_start.elapsed();
                obs.main_theme = main->light_switch; // the injected clock says 12:00
                // Closes the window from inside so that the run can end on its own. With main as
                // the context object, the call is dropped if the window is destroyed within the 50
                // ms.
                QTimer::singleShot(50, main, &QWidget::close);
            }
        }
    });
    poll->start(5);
}

void on_app_created()
{
    since_start.start();
    watch();
}

} // namespace

// Qt runs this while the application object is being constructed. main creates no such object
// itself, so this hook is how the watcher gets in before any window can exist.
Q_COREAPP_STARTUP_FUNCTION(on_app_created)

int main(int argc, char **argv)
{
    const int status = vesk_entry(argc, argv, [] { return QTime(12, 0); });
    // The lower bound sits 50 ms under the half second of the splash; there is no upper bound, so
    // a slow machine does not fail the run.
    const bool ok = status == 0 && obs.splash_seen && obs.splash_geometry_ok && !obs.both_at_once
        && !obs.main_before_splash_closed && obs.main_seen && obs.main_theme && obs.font_ok && obs.splash_ms >= 450;
    std::printf(
        "status=%d splash_seen=%d geometry=%d both=%d early_main=%d main_seen=%d light=%d font=%d splash_ms=%lld\n",
        status, obs.splash_seen, obs.splash_geometry_ok, obs.both_at_once, obs.main_before_splash_closed, obs.main_seen,
        obs.main_theme, obs.font_ok, static_cast<long long>(obs.splash_ms));
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
