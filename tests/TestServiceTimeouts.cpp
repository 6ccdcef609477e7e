// The fixed time-outs of the two public operations, waited out for real against a service
// that takes the request and never answers: 30 s for a translation, 60 s for a chat request.
// Both run side by side, so the test takes about a minute.
#include "FakeService.h"
#include "core/Vesk_service.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

namespace {

const QString kFailure = QStringLiteral("请求超时或出错，请重试");

// Runs call on a thread of its own and notes its outcome and how long it took.
struct TimedCall
{
    explicit TimedCall(std::function<QString()> call)
        : thread(QThread::create([this, call = std::move(call)] {
              QElapsedTimer clock;
              clock.start();
              result = call();
              elapsed_ms = clock.elapsed();
          }))
    {
        thread->start();
    }

    QString result;
    qint64 elapsed_ms = -1;
    std::unique_ptr<QThread> thread;
};

} // namespace

class TestServiceTimeouts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stalledServiceTimesOut()
    {
        FakeService service;
        FakeReply stall;
        stall.mode = FakeReply::Mode::Stall;
        service.set_default_reply(stall);
        const QString url = service.base_url();

        TimedCall translation([&url] { return service_translate(url, QStringLiteral("你好"), QStringLiteral("en")); });
        TimedCall chat([&url] { return service_gpt(url, QStringLiteral("问题")); });
        QVERIFY(translation.thread->wait(45000));
        QVERIFY(chat.thread->wait(75000));

        // The request went out, and nothing came back: only the time-out ends the calls.
        QCOMPARE(service.request_count(), 2);
        QCOMPARE(translation.result, kFailure);
        QCOMPARE(chat.result, kFailure);
        // Not before the time-out; after it, a busy machine may be late by a moment, but not
        // by the other call's time-out or a second wait.
        QVERIFY2(translation.elapsed_ms >= 29900 && translation.elapsed_ms < 35000,
                 qPrintable(QString::number(translation.elapsed_ms)));
        QVERIFY2(chat.elapsed_ms >= 59900 && chat.elapsed_ms < 65000, qPrintable(QString::number(chat.elapsed_ms)));
        service.release_stalled();
    }
};

QTEST_GUILESS_MAIN(TestServiceTimeouts)
#include "TestServiceTimeouts.moc"
