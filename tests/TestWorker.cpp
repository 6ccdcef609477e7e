// The task runner: what reaches the GUI thread, in which order, and who cleans up.
#include "CaptureOutput.h"
#include "windows/base_windows/Vesk_utils.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <functional>
#include <stdexcept>

#include <unistd.h>

namespace {

// Records every delivery with the thread it arrived on.
class Receiver : public QObject
{
public:
    // The receiver is the context object of each connection, so a signal emitted on a pool thread
    // is queued and its lambda runs on the thread that created the receiver. The lists therefore
    // need no lock. Create the receiver before starting the worker, since a signal emitted with
    // nothing connected is lost.
    explicit Receiver(WorkerSignals *carrier)
    {
        connect(carrier, &WorkerSignals::result, this,
                [this](const QString &v) { note(QStringLiteral("result:") + v); });
        connect(carrier, &WorkerSignals::error, this, [this](const WorkerError &e) {
            error = e;
            note(QStringLiteral("error"));
        });
        connect(carrier, &WorkerSignals::progress, this, [this](int v) { note(QStringLiteral("progress:%1").arg(v)); });
        connect(carrier, &WorkerSignals::finished, this, [this] { note(QStringLiteral("finished")); });
    }

    // Filled in step by note(): threads[i] is the thread on which events[i] arrived.
    QStringList events;
    QList<QThread *> threads;
    WorkerError error;

private:
    void note(const QString &event)
    {
        events << event;
        threads << QThread::currentThread();
    }
};

// Descriptor 2 is redirected for the whole process, so text written by a pool thread while body
// runs is captured as well.
QByteArray capture_stderr(const std::function<void()> &body)
{
    return capture_output(2, body);
}

struct NotStd
{
    int code;
};

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void immediateResultArrivesAfterTheCallerReturns()
    {
        QThreadPool pool;
        auto *worker = new Worker(
            [](const QString &a, int b, const Worker::ProgressCallback &) {
                return QStringLiteral("%1-%2").arg(a).arg(b);
            },
            QStringLiteral("x"), 7);
        Receiver receiver(worker->signals);
        pool.start(worker);
        // waitForDone() blocks without processing events, so the queued deliveries are still
        // pending when it returns; the later QTRY_COMPARE spins the loop that delivers them.
        QVERIFY(pool.waitForDone(10000));
        // The run is over, but nothing reaches this thread before it returns to its loop.
        QVERIFY(receiver.events.isEmpty());
        QTRY_COMPARE(receiver.events, (QStringList{"result:x-7", "finished"}));
        for (QThread *t : receiver.threads)
            QCOMPARE(t, QThread::currentThread());
    }

    void throwingTask_data()
    {
        // which picks the exception that the task throws; kind and value are substrings looked for
        // both in the captured text and in the WorkerError.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");
        QTest::newRow("std::runtime_error") << 0 << "std::runtime_error"
                                            << "boom";
        QTest::newRow("int") << 1 << "int"
                             << "";
        QTest::newRow("own type") << 2 << "NotStd"
                                  << "";
    }
    void throwingTask()
    {
        QFETCH(int, which);
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QThreadPool pool;
        // The return type is spelled out because the body only throws; without it the lambda would
        // be deduced as returning void.
        auto *worker = new Worker([which](const Worker::ProgressCallback &) -> QString {
            if (which == 0)
                throw std::runtime_error("boom");
            if (which == 1)
                throw 42;
            throw NotStd{1};
        });
        Receiver receiver(worker->signals);
        // Starting and waiting both belong inside the capture: stderr must not be restored until
        // the pool thread has finished writing.
        const QByteArray err = capture_stderr([&] {
            pool.start(worker);
            QVERIFY(pool.waitForDone(10000));
        });
        // The run is over, so every delivery it made is already queued here.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(receiver.events, (QStringList{"error", "finished"}));
        QVERIFY2(err.contains(kind.toUtf8()), err.constData());
        QVERIFY2(err.contains(value.toUtf8()), err.constData());
        QVERIFY(receiver.error.kind.contains(kind));
        QVERIFY(receiver.error.value.contains(value));
        // An exact match, so anything else printed to stderr during the run fails the test too.
        QCOMPARE(receiver.error.report.toLocal8Bit(), err);
    }

    void twoWorkersDeliverToTheirOwnReceivers()
    {
        QThreadPool pool;
        QSemaphore both_running;
        // A meeting point for the two tasks. The first to arrive raises the count to 1 and blocks,
        // the second raises it to 2; one of them then takes both permits and gives them back so
        // that the other can pass. Both tasks must hold a pool thread at the same time.
        auto task = [&both_running](const QString &name, const Worker::ProgressCallback &progress) {
            both_running.release();
            both_running.acquire(2); // both in flight together
            both_running.release(2);
            // The names differ in length, 11 and 7, so a progress value delivered to the wrong
            // receiver would show.
            progress(name.size());
            return name;
        };
        auto *a = new Worker(task, QStringLiteral("translation"));
        auto *b = new Worker(task, QStringLiteral("improve"));
        Receiver ra(a->signals), rb(b->signals);
        pool.start(a);
        pool.start(b);
        QTRY_COMPARE(ra.events, (QStringList{"progress:11", "result:translation", "finished"}));
        QTRY_COMPARE(rb.events, (QStringList{"progress:7", "result:improve", "finished"}));
    }

    void progressCallbackEmitsProgress()
    {
        QThreadPool pool;
        auto *worker = new Worker([](const Worker::ProgressCallback &progress) {
            // Zero, a normal value and a negative one: each is expected to arrive unchanged, with
            // no clamping.
            progress(0);
            progress(42);
            progress(-1);
            return QStringLiteral("done");
        });
        Receiver receiver(worker->signals);
        // The Worker's own callback is the one the task receives.
        int direct = 0;
        // The direct connection counts emissions inside the call itself, so direct is already 1
        // when progress_callback(5) returns. That call is made on the receiver's own thread, which
        // is why progress:5 is recorded before the pool even starts.
        const auto probe = QObject::connect(
            worker->signals, &WorkerSignals::progress, worker->signals, [&direct](int) { ++direct; },
            Qt::DirectConnection);
        worker->progress_callback(5);
        QCOMPARE(direct, 1);
        QObject::disconnect(probe); // it would run on the pool thread too
        pool.start(worker);
        QTRY_COMPARE(
            receiver.events,
            (QStringList{"progress:5", "progress:0", "progress:42", "progress:-1", "result:done", "finished"}));
    }

    void carrierIsReleasedOnThisThreadAfterDelivery()
    {
        QThreadPool pool;
        auto *worker = new Worker([](const Worker::ProgressCallback &) { return QStringLiteral("r"); });
        WorkerSignals *carrier = worker->signals;
        QCOMPARE(carrier->thread(), QThread::currentThread());
        Receiver receiver(carrier);
        QThread *destroyed_on = nullptr;
        QStringList delivered_before;
        // destroyed is emitted from the destructor, so a direct connection is needed to run the
        // lambda on whichever thread deletes the carrier. Copying the events at that moment shows
        // which deliveries came before the deletion.
        QObject::connect(
            carrier, &QObject::destroyed, carrier,
            [&] {
                destroyed_on = QThread::currentThread();
                delivered_before = receiver.events;
            },
            Qt::DirectConnection);
        pool.start(worker);
        // Spins the event loop, which both the queued deliveries and the release of the carrier
        // depend on.
        QTRY_VERIFY(destroyed_on != nullptr);
        QCOMPARE(destroyed_on, QThread::currentThread());
        QCOMPARE(delivered_before, (QStringList{"result:r", "finished"}));
    }

    void workerThatNeverRanReleasesItsCarrier()
    {
        QThreadPool pool;
        // With a single thread, the blocker started first occupies the pool and the second worker
        // has to stay in the queue, where clear() can still drop it.
        pool.setMaxThreadCount(1);
        QSemaphore gate;
        auto *blocker = new Worker([&gate](const Worker::ProgressCallback &) {
            gate.acquire();
            return QString();
        });
        auto *queued = new Worker([](const Worker::ProgressCallback &) { return QStringLiteral("never"); });
        QPointer<WorkerSignals> carrier = queued->signals;
        Receiver receiver(queued->signals);
        pool.start(blocker);
        pool.start(queued);
        pool.clear(); // drops the queued Worker without running it
        // Checked with no event loop in between: the carrier has to be gone as soon as clear()
        // returns.
        QVERIFY(carrier.isNull());
        // The blocker waits on this permit; without it waitForDone() would run into its time-out.
        gate.release();
        QVERIFY(pool.waitForDone(10000));
        QCoreApplication::sendPostedEvents();
        // The receiver is connected to the dropped worker only, so the blocker's own signals
        // cannot appear here.
        QVERIFY(receiver.events.isEmpty());
    }
};

// Supplies a QCoreApplication, enough for the queued deliveries, without needing a display.
QTEST_GUILESS_MAIN(TestWorker)
#include "TestWorker.moc"
