#pragma once
// Shared by the start-up benchmarks: watch for a top-level window of the given class to be
// exposed, print the wall-clock time then and the idle RSS a moment later, and quit.
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <ctime>

inline long long wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline long rss_kb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Polls every millisecond (cheap next to start-up) for an exposed window whose class name
// matches; settle_ms later it reports and closes every window.
inline void probe_window(const char *class_name, int settle_ms = 2000)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, class_name, settle_ms] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->inherits(class_name) || !w->windowHandle() || !w->windowHandle()->isExposed())
                continue;
            poll->stop();
            std::printf("exposed_ns %lld\n", wall_ns());
            std::fflush(stdout);
            QTimer::singleShot(settle_ms, qApp, [] {
                std::printf("idle_rss_kb %ld\n", rss_kb());
                std::fflush(stdout);
                QApplication::closeAllWindows();
            });
            return;
        }
    });
    poll->start(1);
}
