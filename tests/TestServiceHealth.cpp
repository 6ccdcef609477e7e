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

const QString kUnreachable = QStringLiteral(
    "服务状态：服务未运行<br>查看：systemctl --user status ondrel-gateway；检查设置：ondrel-gateway --check");
const QString kForeign = QStringLiteral(
    "服务状态：该地址上不是 Ondrel 服务（端口被别的程序占用？）<br>"
    "查看：systemctl --user status ondrel-gateway；检查设置：ondrel-gateway --check");
const QString kReachable = QStringLiteral("服务状态：服务可以连接");
// Follows the line whenever an engine fails.
const QString kSettings = QStringLiteral(
    "<br>设置：~/.config/ondrel/gateway.env，改后运行 systemctl --user restart ondrel-gateway");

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
            << QStringLiteral("服务状态：服务可以连接；翻译：baidu 出错（502），llm 未检查；对话模型 qwen2.5:7b：正常")
                + kSettings;
        QTest::newRow("all states")
            << true << 200
            << QByteArray(R"({"translators":[{"name":"a","state":"ok"},{"name":"b","state":"failing","code":429},
                 {"name":"c","state":"unchecked"},{"name":"d","state":"off"},{"name":"e","state":"failing","code":504}],
                 "chat":{"model":"m","state":"off"}})")
            << QStringLiteral("服务状态：服务可以连接；翻译：a 正常，b 出错（429），c 未检查，d 未配置，e 出错（504）；"
                              "对话模型 m：未配置")
                + kSettings;
        QTest::newRow("failing without code")
            << true << 200 << QByteArray(R"({"translators":[{"name":"baidu","state":"failing"}],
                 "chat":{"model":"m","state":"failing","code":null}})")
            << QStringLiteral("服务状态：服务可以连接；翻译：baidu 出错；对话模型 m：出错") + kSettings;
        QTest::newRow("failing with codes that are no plain status")
            << true << 200 << QByteArray(R"({"translators":[{"name":"a","state":"failing","code":1e300},
                 {"name":"b","state":"failing","code":"E42"},{"name":"c","state":"failing","code":-1}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：a 出错（1e+300），b 出错（E42），c 出错（-1）")
                + kSettings;
        QTest::newRow("chat failing with code")
            << true << 200 << QByteArray(R"({"chat":{"model":"m","state":"failing","code":503}})")
            << QStringLiteral("服务状态：服务可以连接；对话模型 m：出错（503）") + kSettings;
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
        // Whatever answers without the service's health is another program on the address.
        QTest::newRow("not JSON") << true << 200 << QByteArray("<html>ok</html>") << kForeign;
        QTest::newRow("empty body") << true << 200 << QByteArray() << kForeign;
        QTest::newRow("JSON array") << true << 200 << QByteArray(R"([{"code":200}])") << kForeign;
        QTest::newRow("JSON object cut short") << true << 200 << QByteArray("{\"code\":200,\"msg\":\"o") << kForeign;
        QTest::newRow("status 500") << true << 500 << QByteArray(R"({"code":200,"msg":"ok"})") << kForeign;
        QTest::newRow("status 404 of a service without /healthz")
            << true << 404 << QByteArray(R"({"code":404})") << kForeign;
        QTest::newRow("status 204") << true << 204 << QByteArray() << kForeign;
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

    // A failing entry's reason, for the chat model and for translators: the chat model and the
    // "llm" translator call an OpenAI-style URL, so a wrong path there means the /v1.
    void reason_data()
    {
        QTest::addColumn<QByteArray>("members");  // besides "state":"failing"
        QTest::addColumn<QString>("openAiStyle"); // the chat model and the llm translator
        QTest::addColumn<QString>("vendor");      // baidu

        const auto row = [](const char *name, const char *members, const char *openai, const char *vendor) {
            QTest::newRow(name) << QByteArray(members) << QString::fromUtf8(openai) << QString::fromUtf8(vendor);
        };
        row("unreachable", R"("reason":"unreachable","code":502)", "无法连接", "无法连接");
        row("key-rejected", R"("reason":"key-rejected","code":502)", "密钥被拒绝", "密钥被拒绝");
        row("model-not-found", R"("reason":"model-not-found","code":502)", "找不到该模型", "找不到该模型");
        row("wrong-path", R"("reason":"wrong-path","code":502)", "地址路径不对，应以 /v1 结尾", "地址路径不对");
        row("rate-limited", R"("reason":"rate-limited","code":429)", "请求过多或额度用完", "请求过多或额度用完");
        row("timeout", R"("reason":"timeout","code":504)", "响应超时", "响应超时");
        row("tls", R"("reason":"tls","code":502)", "证书有问题", "证书有问题");
        row("bad-reply", R"("reason":"bad-reply","code":502)", "回复格式不对", "回复格式不对");
        row("reason without a code", R"("reason":"timeout")", "响应超时", "响应超时");
        // Words are matched exactly: another spelling is a word the app does not know.
        row("unknown word shown as it is", R"("reason":"quota-gone","code":502)", "出错（quota-gone）",
            "出错（quota-gone）");
        row("known word in capitals", R"("reason":"TLS","code":502)", "出错（TLS）", "出错（TLS）");
        row("unknown word escaped and cut", R"("reason":"<b>0123456789012345678901234567890123456789xyz")",
            "出错（&lt;b&gt;0123456789012345678901234567890123456…）",
            "出错（&lt;b&gt;0123456789012345678901234567890123456…）");
        // A reason that is no word leaves the code to speak.
        row("empty reason", R"("reason":"","code":502)", "出错（502）", "出错（502）");
        row("null reason", R"("reason":null,"code":502)", "出错（502）", "出错（502）");
        row("numeric reason", R"("reason":7,"code":502)", "出错（502）", "出错（502）");
        row("reason array, no code", R"("reason":["tls"])", "出错", "出错");
    }
    void reason()
    {
        QFETCH(QByteArray, members);
        QFETCH(QString, openAiStyle);
        QFETCH(QString, vendor);
        const QByteArray body = R"({"chat":{"model":"qwen2.5:7b","state":"failing",)" + members
            + R"(},"translators":[{"name":"baidu","state":"failing",)" + members
            + R"(},{"name":"llm","state":"failing",)" + members + "}]}";
        QCOMPARE(svc::health_line(svc::HttpReply{200, QByteArrayLiteral("application/json"), body}),
                 QStringLiteral("服务状态：服务可以连接；翻译：baidu %1，llm %2；对话模型 qwen2.5:7b：%3")
                         .arg(vendor, openAiStyle, openAiStyle)
                     + kSettings);
    }

    void reasonOnlyCountsWhenFailing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok with a stale reason")
            << QByteArray(R"({"chat":{"model":"m","state":"ok","reason":"timeout"}})")
            << QStringLiteral("服务状态：服务可以连接；对话模型 m：正常");
        QTest::newRow("off with a reason")
            << QByteArray(R"({"translators":[{"name":"deepl","state":"off","reason":"key-rejected"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：deepl 未配置");
        QTest::newRow("one failing among working ones")
            << QByteArray(R"({"chat":{"model":"qwen2.5-7b","state":"failing","code":502,"reason":"model-not-found"},
                 "translators":[{"name":"llm","state":"ok"}]})")
            << QStringLiteral("服务状态：服务可以连接；翻译：llm 正常；对话模型 qwen2.5-7b：找不到该模型") + kSettings;
    }
    void reasonOnlyCountsWhenFailing()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(svc::health_line(svc::HttpReply{200, QByteArrayLiteral("application/json"), body}), expected);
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
        QTest::addColumn<QString>("expected");
        QTest::newRow("status 503") << FakeReply::json(R"({"code":200,"msg":"ok"})", 503) << kForeign;
        FakeReply reset = FakeReply::json(R"({"code":200})");
        reset.mode = FakeReply::Mode::Reset;
        QTest::newRow("connection reset") << reset << kUnreachable;
    }
    void fetchFailures()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, expected);
        FakeService service;
        service.set_default_reply(reply);
        QCOMPARE(svc::check_health({service.base_url()}, 3000), expected);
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
