// How long the GUI thread of the real main window stops answering, measured as the worst gap
// between ticks of a 1 ms precise timer, against the loopback fake service:
//   idle        the same window doing nothing, for the machine's own jitter
//   concurrent  a 2000-character improvement and a 5000-character translation in flight
//               together, each answered after --delay-ms
//   press       translate press -> result in the right pane, minus the service's delay
//   clip        one clipboard tick with capture on and both panes holding 5,000 or
//               1,000,000 characters; the clipboard holds the left pane's text (nothing new),
//               a short other text or another text of the panes' size (taken into the left
//               pane)
// Every figure is printed as "name value unit"; lines starting with '#' are commentary.
//
// Usage: bench_stall [--runs N] [--big-runs N] [--delay-ms D] [--only idle|concurrent|press|clip|clip-big]
#include "FakeService.h"
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFont>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double max_of(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void figure(const char *name, double value, const char *unit)
{
    std::printf("%s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

void report(const char *name, const std::vector<double> &v, const char *unit)
{
    const std::string base(name);
    figure((base + "_median").c_str(), median(v), unit);
    figure((base + "_max").c_str(), max_of(v), unit);
}

// Mixed Chinese and English prose of exactly `length` UTF-16 units (all in the BMP, so as
// many code points), in paragraphs of 80 to 300 characters, without white space at either
// end so trimming leaves it as it is.
QString mixed_text(qsizetype length, unsigned seed)
{
    static const char16_t *const zh[] = {
        u"我们今天讨论的问题",   u"在这个项目中",       u"模型的输出质量",
        u"需要进一步改进",       u"根据实验结果",       u"这段文字的主要内容是",
        u"用户界面应当保持流畅", u"翻译服务的响应时间", u"总体而言",
        u"下面给出具体的例子",   u"数据表明",           u"但是也存在一些不足",
    };
    static const char *const en[] = {
        "the",          "translation", "service", "answers", "within",    "a",     "few",   "hundred",
        "milliseconds", "while",       "window",  "keeps",   "painting",  "every", "frame", "text",
        "editor",       "layout",      "of",      "large",   "documents", "is",    "not",   "free",
        "and",          "we",          "measure", "it",      "here",
    };
    QString s;
    s.reserve(length + 64);
    unsigned x = seed * 2654435761u + 12345u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    qsizetype paragraph_end = 80 + next() % 220;
    while (s.size() < length) {
        if (next() % 2) {
            s += QString::fromUtf16(zh[next() % std::size(zh)]);
            s += next() % 3 ? u'，' : u'。';
        } else {
            const unsigned words = 3 + next() % 8;
            for (unsigned i = 0; i < words; ++i) {
                s += QLatin1String(en[next() % std::size(en)]);
                s += i + 1 < words ? QLatin1Char(' ') : QLatin1Char('.');
            }
            s += QLatin1Char(' ');
        }
        if (s.size() >= paragraph_end) {
            s += QLatin1Char('\n');
            paragraph_end = s.size() + 80 + next() % 220;
        }
    }
    s.truncate(length);
    s[0] = u'开';
    s[length - 1] = u'。';
    return s;
}

// Worst gap between ticks of a 1 ms precise timer since the last reset(), and since the last
// mark() (for telling when the loop has gone quiet), the gap still open at the moment of
// reading included.
class GapMeter
{
public:
    GapMeter()
    {
        clock.start();
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            worst_ns = std::max(worst_ns, now - last_ns);
            recent_ns = std::max(recent_ns, now - last_ns);
            last_ns = now;
        });
        reset();
        timer.start();
    }
    void reset()
    {
        last_ns = clock.nsecsElapsed();
        worst_ns = recent_ns = 0;
    }
    void mark() { recent_ns = 0; }
    double worst_ms() const { return double(std::max(worst_ns, open_ns())) / 1e6; }
    double recent_ms() const { return double(std::max(recent_ns, open_ns())) / 1e6; }

private:
    qint64 open_ns() const { return clock.nsecsElapsed() - last_ns; }

    QTimer timer;
    QElapsedTimer clock;
    qint64 last_ns = 0;
    qint64 worst_ns = 0;
    qint64 recent_ns = 0;
};

// Runs the event loop until done() or limit_ms; the meter's timer keeps it waking up.
bool spin_until(const std::function<bool()> &done, int limit_ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void spin_for(int ms)
{
    QElapsedTimer t;
    t.start();
    spin_until([&] { return t.elapsed() >= ms; }, ms + 1000);
}

// Runs the loop until it has gone quiet_ms without a gap over 4 ms, at most limit_ms, and
// returns how long that took. QTextEdit lays a big document out in timer-driven steps after
// setPlainText returns, so the work a change leaves behind only ends there. The meter's
// overall worst gap keeps counting.
double drain(GapMeter &meter, int quiet_ms = 100, int limit_ms = 30000)
{
    QElapsedTimer total, quiet;
    total.start();
    quiet.start();
    meter.mark();
    spin_until(
        [&] {
            if (meter.recent_ms() > 4.0) {
                meter.mark();
                quiet.restart();
            }
            return quiet.elapsed() >= quiet_ms;
        },
        limit_ms);
    return double(total.elapsed() - quiet_ms);
}

// A calm start for the next measurement.
void settle(GapMeter &meter, int quiet_ms = 100)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    meter.reset();
    drain(meter, quiet_ms);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_stall: %s\n", what);
    std::exit(2);
}

struct Options
{
    int runs = 20;
    int big_runs = 0; // 0: same as runs
    int delay_ms = 200;
    QByteArray only;
    bool wants(const char *name) const { return only.isEmpty() || only == name; }
};

class Bench
{
public:
    explicit Bench(const Options &o) : opt(o), w(true, QString::fromLatin1(icon_base64))
    {
        w.tecent_ip = svc.base_url();
        w.show();
        settle(meter, 200);
    }

    void idle()
    {
        std::vector<double> gaps;
        for (int i = 0; i < opt.runs; ++i) {
            settle(meter);
            meter.reset();
            spin_for(opt.delay_ms + 50);
            gaps.push_back(meter.worst_ms());
        }
        report("stall_idle_worst_gap", gaps, "ms");
    }

    void concurrent()
    {
        const QString left = mixed_text(5000, 1);
        const QString right = mixed_text(2000, 2);
        const QString translated = mixed_text(5000, 3);
        const QString improved = mixed_text(2000, 4);
        svc.set_reply("/gcloud/translate", delayed(FakeReply::translated(translated)));
        svc.set_reply("/gcloud/gpt", delayed(FakeReply::answered(improved)));
        w.enable_copy_translate->setChecked(false);

        std::vector<double> gaps, presses, done_ms;
        for (int i = 0; i < opt.runs; ++i) {
            w.text_input_box->setPlainText(left);
            w.text_output_box->setPlainText(right);
            settle(meter);
            svc.clear_requests();
            QElapsedTimer t;
            meter.reset();
            t.start();
            // Improvement first: it reads the right pane, which the translate press overwrites.
            w.get_better_button->click();
            w.get_translate_button->click();
            presses.push_back(meter.worst_ms());
            const bool done = spin_until(
                [&] { return w.get_better_button->isEnabled() && w.get_translate_button->isEnabled(); }, 10000);
            done_ms.push_back(double(t.nsecsElapsed()) / 1e6);
            // Layout steps and the repaint that follow the last result belong to the run too.
            drain(meter);
            gaps.push_back(meter.worst_ms());
            if (!done)
                fail("concurrent: the buttons did not come back within 10 s");
            if (svc.request_count() != 2)
                fail("concurrent: expected one translate and one improve request");
            const QString shown = w.text_output_box->toPlainText();
            if (shown != translated && shown != improved)
                fail("concurrent: the right pane holds neither result");
        }
        report("stall_concurrent_worst_gap", gaps, "ms");
        figure("concurrent_presses_median", median(presses), "ms"); // the two presses' share
        figure("concurrent_both_done_median", median(done_ms), "ms");
    }

    void press()
    {
        struct Case
        {
            const char *name;
            QString input, result;
        };
        const Case cases[] = {
            {"press_to_result_overhead_short", QStringLiteral("你好，世界"), QStringLiteral("Hello, world")},
            {"press_to_result_overhead_5000", mixed_text(5000, 5), mixed_text(5000, 6)},
        };
        w.enable_copy_translate->setChecked(false);
        qint64 last_change = 0;
        QElapsedTimer t;
        const auto c = QObject::connect(w.text_output_box, &QTextEdit::textChanged,
                                        [&] { last_change = t.nsecsElapsed(); });
        for (const Case &k : cases) {
            svc.set_reply("/gcloud/translate", delayed(FakeReply::translated(k.result)));
            std::vector<double> overhead;
            for (int i = 0; i < opt.runs; ++i) {
                w.text_input_box->setPlainText(k.input);
                w.text_output_box->clear();
                settle(meter);
                t.start();
                last_change = 0;
                w.get_translate_button->click();
                if (!spin_until([&] { return w.get_translate_button->isEnabled(); }, 10000))
                    fail("press: no result within 10 s");
                if (w.text_output_box->toPlainText() != k.result)
                    fail("press: the right pane does not hold the result");
                overhead.push_back(double(last_change) / 1e6 - opt.delay_ms);
            }
            figure((std::string(k.name) + "_median").c_str(), median(overhead), "ms");
            figure((std::string(k.name) + "_max").c_str(), max_of(overhead), "ms");
        }
        QObject::disconnect(c);
    }

    // One tick per run, in three cases: the clipboard holds the left pane's text (nothing
    // new), a short other text, or another text as long as the panes' (taken either way).
    void clip(qsizetype size, int runs, const char *tag)
    {
        const QString left = mixed_text(size, 7);
        const QString right = mixed_text(size, 8);
        const QString full = mixed_text(size, 9);
        const QString other = QStringLiteral("从别处复制的一小段文字 copied elsewhere");
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Only the ticks below: the window's own timer would take the clipboard in between.
        w.timer.stop();
        w.text_input_box->setPlainText(left);
        w.text_output_box->setPlainText(right);
        w.enable_copy_translate->setChecked(true);
        settle(meter);

        enum class Case { Same, New, NewFull };
        int input_changes = 0;
        const auto c = QObject::connect(w.text_input_box, &QTextEdit::textChanged, [&] { ++input_changes; });
        for (const Case k : {Case::Same, Case::New, Case::NewFull}) {
            std::vector<double> tick_ms, gaps, after_ms;
            for (int i = 0; i < runs; ++i) {
                // A full-size text is taken from whichever of two the left pane does not hold,
                // so no run has to put a big text back first.
                const bool holds_left = w.text_input_box->toPlainText() == left;
                QString expected;
                if (k == Case::NewFull) {
                    expected = holds_left ? full : left;
                } else {
                    if (!holds_left)
                        w.text_input_box->setPlainText(left);
                    expected = k == Case::Same ? left : other;
                }
                clipboard->setText(k == Case::Same ? left : expected);
                settle(meter);
                input_changes = 0;
                QElapsedTimer t;
                meter.reset();
                t.start();
                w.catch_clip_board();
                tick_ms.push_back(double(t.nsecsElapsed()) / 1e6);
                w.timer.stop();
                // Layout and repaint the tick leaves behind count against it.
                after_ms.push_back(drain(meter));
                gaps.push_back(meter.worst_ms());
                if (k == Case::Same ? input_changes != 0 : w.text_input_box->toPlainText() != expected)
                    fail(k == Case::Same ? "clip: a tick with nothing new wrote the pane"
                                         : "clip: the new clipboard text was not taken");
            }
            const char *suffix = k == Case::Same ? "_same" : k == Case::New ? "_new" : "_new_full";
            const std::string base = std::string("clip_tick_") + tag + suffix;
            figure((base + "_median").c_str(), median(tick_ms), "ms");
            figure((base + "_worst_gap_median").c_str(), median(gaps), "ms");
            figure((base + "_worst_gap_max").c_str(), max_of(gaps), "ms");
            figure((base + "_aftermath_median").c_str(), median(after_ms), "ms");
        }
        QObject::disconnect(c);
        w.enable_copy_translate->setChecked(false);
        w.text_input_box->clear();
        w.text_output_box->clear();
        w.timer.start(1000);
        settle(meter);
    }

    void run()
    {
        std::printf("# platform %s, runs %d, service delay %d ms\n", qPrintable(QGuiApplication::platformName()),
                    opt.runs, opt.delay_ms);
        if (opt.wants("idle"))
            idle();
        if (opt.wants("concurrent"))
            concurrent();
        if (opt.wants("press"))
            press();
        if (opt.wants("clip"))
            clip(5000, opt.runs, "5k");
        if (opt.wants("clip") || opt.wants("clip-big"))
            clip(1000000, opt.big_runs > 0 ? opt.big_runs : opt.runs, "1m");
    }

private:
    FakeReply delayed(FakeReply r) const
    {
        r.delay_ms = opt.delay_ms;
        return r;
    }

    Options opt;
    FakeService svc;
    GapMeter meter;
    MainWindow w;
};

} // namespace

int main(int argc, char **argv)
{
    // Runs without a display unless one is there or a platform is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The font the app itself sets outside macOS, so text shapes and lays out the same.
    if (!QSysInfo::prettyProductName().contains(QStringLiteral("mac"), Qt::CaseSensitive))
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--runs") && has_value)
            opt.runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--big-runs") && has_value)
            opt.big_runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--delay-ms") && has_value)
            opt.delay_ms = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--only") && has_value)
            opt.only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--big-runs N] [--delay-ms D] "
                         "[--only idle|concurrent|press|clip|clip-big]\n",
                         argv[0]);
            return 2;
        }
    }

    int status = 0;
    QTimer::singleShot(0, [&] {
        {
            Bench bench(opt);
            bench.run();
        }
        QCoreApplication::exit(status);
    });
    return QApplication::exec();
}
