// The About dialog's service status line: judged from a /healthz reply, and fetched from
// the loopback fake service.
#include "FakeService.h"
#include "RawSockets.h"
#include "core/service_health.h"

#include <QElapsedTimer>
#include <QTest>

#include <optional>
#include <thread>

namespace svc = ondrel::service;

Q_DECLARE_METATYPE(FakeReply)

namespace {

const QString kUnreachable = QStringLiteral("服务状态：无法连接服务");
const QString kReachable = QStringLiteral("服务状态：服务可以连接");

FakeReply stalled()
{
    FakeReply reply = FakeReply::json("{\"code\":200,\"msg\":\"ok\"}");
    reply.mode = FakeReply::Mode::Stall;
    return reply;
}

} // namespace

class TestServiceHealth : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void checkingText() { QCOMPARE(svc::health_checking_text(), QStringLiteral("服务状态：正在检查…")); }

    void line_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");

        QTest::newRow("old service") << true << 200 << QByteArray(R"({"code":200,"msg":"ok"})") << kReachable;
        QTest::newRow("example of the new service")
            << true << 200 << QByteArray(R"({"code":200,"msg":"ok","version":"1.2.0",
                 "chat":{"model":"qwen2.5:7b","state":"ok"},
                 "translators":[{"name":"baidu","state":"failing","code":502},{"name":"llm","state":"unchecked"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：baidu 出错（502），llm 未检查；对话模型 qwen2.5:7b：正常");
        QTest::newRow("all states")
            << true << 200
            << QByteArray(R"({"translators":[{"name":"a","state":"ok"},{"name":"b","state":"failing","code":429},
                 {"name":"c","state":"unchecked"},{"name":"d","state":"off"},{"name":"e","state":"failing","code":504}],
                 "chat":{"model":"m","state":"off"}})")
            << QStringLiteral("服务状态：服务可以连接；翻译：a 正常，b 出错（429），c 未检查，d 未配置，e 出错（504）；"
                              "对话模型 m：未配置");
        QTest::newRow("failing without code")
            << true << 200 << QByteArray(R"({"translators":[{"name":"baidu","state":"failing"}],
                 "chat":{"model":"m","state":"failing","code":null}})")
            << QStringLiteral("服务状态：服务可以连接；翻译：baidu 出错；对话模型 m：出错");
        QTest::newRow("failing with codes that are no plain status")
            << true << 200 << QByteArray(R"({"translators":[{"name":"a","state":"failing","code":1e300},
                 {"name":"b","state":"failing","code":"E42"},{"name":"c","state":"failing","code":-1}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：a 出错（1e+300），b 出错（E42），c 出错（-1）");
        QTest::newRow("chat failing with code")
            << true << 200 << QByteArray(R"({"chat":{"model":"m","state":"failing","code":503}})")
            << QStringLiteral("服务状态：服务可以连接；对话模型 m：出错（503）");
        QTest::newRow("chat null") << true << 200
                                   << QByteArray(R"({"chat":null,"translators":[{"name":"llm","state":"ok"}]})")
                                   << QStringLiteral("服务状态：服务可以连接；翻译：llm 正常");
        QTest::newRow("chat null, no translators")
            << true << 200 << QByteArray(R"({"code":200,"chat":null})") << kReachable;
        QTest::newRow("empty translators")
            << true << 200 << QByteArray(R"({"translators":[],"chat":{"model":"m","state":"ok"}})")
            << QStringLiteral("服务状态：服务可以连接；对话模型 m：正常");
        QTest::newRow("unknown state shown as given, extra members ignored")
            << true << 200
            << QByteArray(R"({"uptime":5,"translators":[{"name":"deepl","state":"warming","region":"eu","code":1}],
                 "chat":{"model":"m","state":"paused","ctx":4096}})")
            << QStringLiteral("服务状态：服务可以连接；翻译：deepl warming；对话模型 m：paused");
        QTest::newRow("HTML in a name, a model and a state")
            << true << 200
            << QByteArray("{\"translators\":[{\"name\":\"<b>x</b>&y\",\"state\":\"<i>\"}],"
                          "\"chat\":{\"model\":\"a\\\"<script>\",\"state\":\"ok\"}}")
            << QStringLiteral("服务状态：服务可以连接；翻译：&lt;b&gt;x&lt;/b&gt;&amp;y &lt;i&gt;；"
                              "对话模型 a&quot;&lt;script&gt;：正常");
        QTest::newRow("long name cut after 40 characters")
            << true << 200
            << QByteArray(R"({"translators":[{"name":"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH","state":"ok"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：abcdefghijklmnopqrstuvwxyz0123456789ABCD… 正常");
        QTest::newRow("name of exactly 40 characters kept")
            << true << 200
            << QByteArray(R"({"translators":[{"name":"abcdefghijklmnopqrstuvwxyz0123456789ABCD","state":"ok"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：abcdefghijklmnopqrstuvwxyz0123456789ABCD 正常");
        // Astral characters take two UTF-16 units each: the cut counts code points and
        // falls between pairs.
        const QString han = QString(39, QChar(0x4E2D));
        QTest::newRow("long model cut by code points")
            << true << 200 << QStringLiteral("{\"chat\":{\"model\":\"%1😀😀\",\"state\":\"ok\"}}").arg(han).toUtf8()
            << QStringLiteral("服务状态：服务可以连接；对话模型 %1😀…：正常").arg(han);
        // Escaping first would put "&amp" at the edge and cut it in half.
        QTest::newRow("long model cut before escaping")
            << true << 200
            << QByteArray(R"({"chat":{"model":"012345678901234567890123456789012345678&more","state":"ok"}})")
            << QStringLiteral("服务状态：服务可以连接；对话模型 012345678901234567890123456789012345678&amp;…：正常");
        QTest::newRow("translator entries that are not objects skipped")
            << true << 200 << QByteArray(R"({"translators":["baidu",7,null,{"name":"llm","state":"ok"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：llm 正常");
        QTest::newRow("translators not an array")
            << true << 200 << QByteArray(R"({"translators":{"name":"x"}})") << kReachable;
        QTest::newRow("not JSON") << true << 200 << QByteArray("<html>ok</html>") << kUnreachable;
        QTest::newRow("empty body") << true << 200 << QByteArray() << kUnreachable;
        QTest::newRow("JSON array") << true << 200 << QByteArray(R"([{"code":200}])") << kUnreachable;
        QTest::newRow("JSON object cut short")
            << true << 200 << QByteArray("{\"code\":200,\"msg\":\"o") << kUnreachable;
        QTest::newRow("status 500") << true << 500 << QByteArray(R"({"code":200,"msg":"ok"})") << kUnreachable;
        QTest::newRow("status 404 of a service without /healthz")
            << true << 404 << QByteArray(R"({"code":404})") << kUnreachable;
        QTest::newRow("status 204") << true << 204 << QByteArray() << kUnreachable;
        QTest::newRow("transport failure") << false << 0 << QByteArray() << kUnreachable;
    }
    void line()
    {
        QFETCH(bool, answered);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        std::optional<svc::HttpReply> reply;
        if (answered)
            reply = svc::HttpReply{status, QByteArrayLiteral("application/json"), body};
        QCOMPARE(svc::health_line(reply), expected);
    }

    void fetchAnswer()
    {
        FakeService service;
        service.set_reply("/base/healthz",
                          FakeReply::json(R"({"code":200,"msg":"ok","chat":{"model":"m","state":"ok"}})"));
        QCOMPARE(svc::check_health({service.base_url() + QStringLiteral("/base"), "tok"}, 3000),
                 QStringLiteral("服务状态：服务可以连接；对话模型 m：正常"));
        // One bodiless GET of the path under the base URL, sent once.
        QCOMPARE(service.request_count(), 1);
        const FakeRequest request = service.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/base/healthz"));
        QCOMPARE(request.header("Content-Length"), QByteArray());
        QCOMPARE(request.body, QByteArray());
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
    }

    void fetchFailures_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::newRow("status 503") << FakeReply::json(R"({"code":200,"msg":"ok"})", 503);
        FakeReply reset = FakeReply::json(R"({"code":200})");
        reset.mode = FakeReply::Mode::Reset;
        QTest::newRow("connection reset") << reset;
    }
    void fetchFailures()
    {
        QFETCH(FakeReply, reply);
        FakeService service;
        service.set_default_reply(reply);
        QCOMPARE(svc::check_health({service.base_url()}, 3000), kUnreachable);
    }

    void fetchFromStalledServiceTimesOut()
    {
        FakeService service;
        service.set_default_reply(stalled());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(svc::check_health({service.base_url()}, 300), kUnreachable);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 250, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < 2500, qPrintable(QString::number(elapsed))); // not the 3 s default
        QCOMPARE(service.request_count(), 1);
        service.release_stalled();
    }

    void fetchConnectionRefused()
    {
        QCOMPARE(svc::check_health({QStringLiteral("http://127.0.0.1:%1").arg(closed_port())}, 3000), kUnreachable);
    }

    void fetchMalformedBaseUrl() { QCOMPARE(svc::check_health({QStringLiteral("127.0.0.1:8787")}, 300), kUnreachable); }

    void fetchEndsOnAbort()
    {
        // What closing the window does to a check in flight: no wait for the time-out.
        FakeService service;
        service.set_default_reply(stalled());
        std::thread closer([&] {
            service.wait_for_requests(1, 10000);
            svc::abort_all_calls();
        });
        QElapsedTimer clock;
        clock.start();
        const QString line = svc::check_health({service.base_url()}, 60000);
        closer.join();
        QCOMPARE(line, kUnreachable);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        service.release_stalled();
    }
};

QTEST_GUILESS_MAIN(TestServiceHealth)
#include "TestServiceHealth.moc"
