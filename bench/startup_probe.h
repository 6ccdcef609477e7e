#pragma once
// Shared by the start-up benchmarks: watch for a top-level window of the given class to be
// exposed, print the wall-clock time then and the idle RSS a moment later, and quit. Along
// the way it prints when the splash (IndexWindow) was exposed and gone and when the main
// window first existed, for the breakdown of start-up; with ONDREL_BENCH_SMAPS=PATH it
// copies /proc/self/smaps there at idle, for the breakdown of memory.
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

// CPU time of the calling (GUI) thread: unlike wall time, it does not move with how the X
// server and the other processes happen to be scheduled, so small changes show.
inline long long thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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

inline void copy_smaps()
{
    const QByteArray path = qgetenv("ONDREL_BENCH_SMAPS");
    if (path.isEmpty())
        return;
    QFile in(QStringLiteral("/proc/self/smaps"));
    QFile out(QString::fromLocal8Bit(path));
    if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
        out.write(in.readAll());
}

// Polls every millisecond (cheap next to start-up) for an exposed window whose class name
// matches; settle_ms later it reports and closes every window.
inline void probe_window(const char *class_name, int settle_ms = 2000)
{
    std::printf("qapp_ns %lld\nqapp_cpu_ns %lld\n", wall_ns(), thread_cpu_ns());
    auto *poll = new QTimer(qApp);
    struct Seen
    {
        bool splash_exposed = false, main_present = false;
    };
    auto *seen = new Seen;
    QObject::connect(poll, &QTimer::destroyed, [seen] { delete seen; });
    QObject::connect(poll, &QTimer::timeout, [poll, class_name, settle_ms, seen] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->inherits("IndexWindow") && w->isVisible()) {
                if (!seen->splash_exposed && w->windowHandle() && w->windowHandle()->isExposed()) {
                    seen->splash_exposed = true;
                    std::printf("splash_exposed_ns %lld\n", wall_ns());
                }
            }
            if (w->inherits(class_name) && !seen->main_present) {
                seen->main_present = true;
                std::printf("main_present_ns %lld\n", wall_ns());
            }
        }
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->inherits(class_name) || !w->windowHandle() || !w->windowHandle()->isExposed())
                continue;
            poll->stop();
            std::printf("exposed_ns %lld\nexposed_cpu_ns %lld\n", wall_ns(), thread_cpu_ns());
            std::fflush(stdout);
            QTimer::singleShot(settle_ms, qApp, [] {
                std::printf("idle_rss_kb %ld\n", rss_kb());
                std::fflush(stdout);
                copy_smaps();
                QApplication::closeAllWindows();
            });
            return;
        }
    });
    poll->start(1);
}
