// The real start-up sequence (splash included) with a probe on the main window, and a
// time stamp when the splash's close timer fires (what the main window waits for).
#include "Vesk_entry.h"
#include "startup_probe.h"
#include "windows/Vesk_index.h"

static void install_probe()
{
    probe_window("MainWindow");
    auto *hook = new QTimer(qApp);
    QObject::connect(hook, &QTimer::timeout, [hook] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *splash = qobject_cast<IndexWindow *>(w)) {
                hook->stop();
                QObject::connect(&splash->timer_close, &QTimer::timeout, [] {
                    std::printf("splash_timeout_ns %lld\nsplash_timeout_cpu_ns %lld\n", wall_ns(), thread_cpu_ns());
                });
                return;
            }
    });
    hook->start(0);
}
Q_COREAPP_STARTUP_FUNCTION(install_probe)

int main(int argc, char **argv)
{
    return vesk_entry(argc, argv);
}
