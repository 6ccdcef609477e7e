#pragma once

#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <functional>
#include <tuple>
#include <utility>

// What a failed task reports: the failure's kind, its value (message) and a formatted report.
struct WorkerError
{
    QString kind;
    QString value;
    QString report;
};
Q_DECLARE_METATYPE(WorkerError)

// Carries a Worker's outcome to the GUI thread. Created with its Worker (so on the GUI
// thread) and never moved; receivers there get the emissions as queued calls.
class WorkerSignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void finished();
    void error(const WorkerError &error);
    void result(const QString &value);
    void progress(int value);
};

// Runs one blocking call on a pool thread: result then finished, or (when the call throws)
// a report on standard error, error, then finished.
class Worker : public QRunnable
{
public:
    using ProgressCallback = std::function<void(int)>;

    // fn is called on the pool thread as fn(args..., progress_callback).
    template <typename Fn, typename... Args>
    explicit Worker(Fn fn, Args... args) : signals(new WorkerSignals)
    {
        WorkerSignals *carrier = signals;
        progress_callback = [carrier](int value) { Q_EMIT carrier->progress(value); };
        this->fn = [fn = std::move(fn),
                    args = std::make_tuple(std::move(args)...)](const ProgressCallback &progress) mutable -> QString {
            return std::apply([&](auto &...stored) { return QString(std::invoke(fn, stored..., progress)); }, args);
        };
    }
    ~Worker() override;

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void run() override;

    std::function<QString(const ProgressCallback &)> fn;
    WorkerSignals *signals;
    ProgressCallback progress_callback;

private:
    bool m_ran = false;
};
