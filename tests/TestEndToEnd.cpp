// The app's service client against the real gateway in front of fake back-ends: what a
// back-end says must reach the user unchanged, whatever ampersands it holds.
#include "core/Vesk_service.h"
#include "fake_upstream.h"

#include <QTest>

using namespace ondrel::gw;
using namespace ondrel::gw::test;

namespace {

QString base_url(const RunningGateway &gw)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(gw.port());
}

const std::string kTricky = "a & b &amp; &copy &lt;tag&gt; 你好 &#39;";

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { qunsetenv("ONDREL_SERVICE_TOKEN"); }

    void chatTextArrivesUnchanged()
    {
        FakeUpstream llm;
        llm.respond(Canned(200, chat_reply(kTricky)));
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        RunningGateway gw(c);
        QCOMPARE(service_gpt(base_url(gw), QStringLiteral("改写：\"文本\"")), QString::fromStdString(kTricky));
        QCOMPARE(llm.count(), size_t(1));
        QCOMPARE(QString::fromStdString(llm.last().path), QStringLiteral("/v1/chat/completions"));
    }

    void translationThroughTheChatModel_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("to English") << QStringLiteral("en");
        QTest::newRow("to Chinese") << QStringLiteral("zh-cn");
    }
    void translationThroughTheChatModel()
    {
        QFETCH(QString, target);
        FakeUpstream llm;
        llm.respond(Canned(200, chat_reply(kTricky)));
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        RunningGateway gw(c);
        const QString content = QStringLiteral("  第一行\n第二行 & more \n");
        QCOMPARE(service_translate(base_url(gw), content, target), QString::fromStdString(kTricky));
        // The user's text reaches the model intact, blanks and line breaks included.
        const std::string quoted = json(content.toStdString()).dump();
        const std::string inner = quoted.substr(1, quoted.size() - 2);
        QVERIFY(llm.last().json_body().dump().find(inner) != std::string::npos);
    }

    void translationThroughLibreTranslate()
    {
        FakeUpstream lt;
        lt.respond(Canned(200, json{{"translatedText", kTricky}}.dump()));
        Config c = test_config();
        c.translator = TranslatorKind::LibreTranslate;
        c.libretranslate_url = lt.url();
        RunningGateway gw(c);
        QCOMPARE(service_translate(base_url(gw), QStringLiteral("hello"), QStringLiteral("zh-cn")),
                 QString::fromStdString(kTricky));
        const json sent = lt.last().json_body();
        QCOMPARE(QString::fromStdString(sent.value("target", "")), QStringLiteral("zh"));
        QCOMPARE(QString::fromStdString(sent.value("q", "")), QStringLiteral("hello"));
    }

    void errorsBecomeTheFixedTexts_data()
    {
        QTest::addColumn<int>("upstreamStatus");
        QTest::addColumn<QString>("shown");
        // Any code the gateway answers other than 200 is shown as the odd-error text.
        QTest::newRow("upstream 500 -> 502") << 500 << QStringLiteral("谜之错误");
        QTest::newRow("upstream 429 -> 429") << 429 << QStringLiteral("谜之错误");
    }
    void errorsBecomeTheFixedTexts()
    {
        QFETCH(int, upstreamStatus);
        QFETCH(QString, shown);
        FakeUpstream llm;
        llm.respond(Canned(upstreamStatus, R"({"error":{"message":"nope"}})"));
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        RunningGateway gw(c);
        QCOMPARE(service_gpt(base_url(gw), QStringLiteral("q")), shown);
    }

    void tokenTravelsFromTheAppsEnvironment()
    {
        FakeUpstream llm;
        llm.respond(Canned(200, chat_reply("ok")));
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        c.service_token = "s3cret-token";
        RunningGateway gw(c);
        QCOMPARE(service_gpt(base_url(gw), QStringLiteral("q")), QStringLiteral("谜之错误")); // 401
        qputenv("ONDREL_SERVICE_TOKEN", "wrong");
        QCOMPARE(service_gpt(base_url(gw), QStringLiteral("q")), QStringLiteral("谜之错误"));
        qputenv("ONDREL_SERVICE_TOKEN", "s3cret-token");
        QCOMPARE(service_gpt(base_url(gw), QStringLiteral("q")), QStringLiteral("ok"));
        QCOMPARE(llm.count(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "TestEndToEnd.moc"
