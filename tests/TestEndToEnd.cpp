// The app's service client against the real ondrel-gateway executable in front of a fake
// back-end: what a back-end says must reach the user unchanged, whatever ampersands it holds.
#include "FakeService.h"
#include "core/Vesk_service.h"
#include "core/http_exchange.h"
#include "core/service_health.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <thread>

namespace {

const QString kTricky = QStringLiteral("a & b &amp; &copy &lt;tag&gt; 你好 &#39;");
const QString kContent = QStringLiteral("  第一行\n第二行 & more \n");
const QString kOddCode = QStringLiteral("谜之错误");

// The gateway on a free loopback port, configured through its environment only; stopped
// with the scope.
class Gateway
{
public:
    explicit Gateway(const QList<QPair<QString, QString>> &settings)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Whatever the developer has set for their own gateway stays out of the test.
        for (const QString &name : env.keys()) {
            if (name.startsWith(QLatin1String("ONDREL_")))
                env.remove(name);
        }
        for (const auto &setting : settings)
            env.insert(setting.first, setting.second);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(ONDREL_GATEWAY_EXE),
                        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        // The first line on standard output is the port it listens on.
        const QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            m_process.waitForReadyRead(int(deadline.remainingTime()));
        m_port = m_process.readLine().trimmed().toInt();
    }
    ~Gateway()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
        // Its request log goes to our standard error, where a failing run shows it.
        fputs(log().toUtf8().constData(), stderr);
    }
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    int port() const { return m_port; }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // Its log so far (standard error).
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }

private:
    QProcess m_process;
    int m_port = 0;
    QString m_log;
};

// A streamed chat answer as an OpenAI-compatible server writes it: one event per piece of
// `pieces` characters, then the end.
QByteArray event_stream(const QString &text, int pieces)
{
    QByteArray out;
    for (int i = 0; i < text.size(); i += pieces) {
        const QJsonObject delta{{QStringLiteral("content"), text.mid(i, pieces)}};
        const QJsonObject choice{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}};
        out += "data: "
            + QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{choice}}}).toJson(QJsonDocument::Compact)
            + "\n\n";
    }
    return out
        + R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\ndata: [DONE]\n\n";
}

// An OpenAI-compatible chat completion whose answer is `content`.
FakeReply chat_completion(const QString &content)
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), content}};
    const QJsonObject choice{{QStringLiteral("index"), 0},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    const QJsonObject body{{QStringLiteral("choices"), QJsonArray{choice}}};
    return FakeReply::json(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// True when some string anywhere in the JSON value contains text.
bool holds_text(const QJsonValue &value, const QString &text)
{
    if (value.isString())
        return value.toString().contains(text);
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [&](const QJsonValue &v) { return holds_text(v, text); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::any_of(object.begin(), object.end(), [&](const QJsonValue &v) { return holds_text(v, text); });
    }
    return false;
}

using Settings = QList<QPair<QString, QString>>;

} // namespace

Q_DECLARE_METATYPE(FakeReply)

class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exchange_data()
    {
        QTest::addColumn<QString>("target");     // empty: a chat request
        QTest::addColumn<QString>("translator"); // the gateway's ONDREL_TRANSLATOR
        QTest::addColumn<QByteArray>("backendPath");
        QTest::addColumn<FakeReply>("backendReply");
        QTest::addColumn<QByteArray>("gatewayToken"); // empty: the gateway wants none
        QTest::addColumn<QByteArray>("clientToken");
        QTest::addColumn<bool>("reachesBackend");
        QTest::addColumn<QString>("shown"); // what the client returns

        const QByteArray chat = "/v1/chat/completions";
        const QByteArray none;
        const QByteArray token = "s3cret-token";
        const FakeReply tricky = chat_completion(kTricky);
        const FakeReply libre = FakeReply::json(
            QJsonDocument(QJsonObject{{QStringLiteral("translatedText"), kTricky}}).toJson());
        QTest::newRow("chat") << QString() << "llm" << chat << tricky << none << none << true << kTricky;
        QTest::newRow("to English through the chat model")
            << "en"
            << "llm" << chat << tricky << none << none << true << kTricky;
        QTest::newRow("to Chinese through the chat model")
            << "zh-cn"
            << "llm" << chat << tricky << none << none << true << kTricky;
        QTest::newRow("through LibreTranslate")
            << "zh-cn"
            << "libretranslate" << QByteArray("/translate") << libre << none << none << true << kTricky;
        // Any code the gateway answers other than 200 is shown as the odd-code text.
        QTest::newRow("back-end 500") << QString() << "llm" << chat
                                      << FakeReply::json(R"({"error":{"message":"nope"}})", 500) << none << none << true
                                      << kOddCode;
        QTest::newRow("back-end 429") << QString() << "llm" << chat
                                      << FakeReply::json(R"({"error":{"message":"slow down"}})", 429) << none << none
                                      << true << kOddCode;
        QTest::newRow("token required, none sent")
            << QString() << "llm" << chat << tricky << token << none << false << kOddCode;
        QTest::newRow("token required, wrong one sent")
            << QString() << "llm" << chat << tricky << token << QByteArray("wrong") << false << kOddCode;
        QTest::newRow("token required and sent")
            << QString() << "llm" << chat << tricky << token << token << true << kTricky;
    }
    void exchange()
    {
        QFETCH(QString, target);
        QFETCH(QString, translator);
        QFETCH(QByteArray, backendPath);
        QFETCH(FakeReply, backendReply);
        QFETCH(QByteArray, gatewayToken);
        QFETCH(QByteArray, clientToken);
        QFETCH(bool, reachesBackend);
        QFETCH(QString, shown);

        FakeService backend;
        backend.set_reply(backendPath, backendReply);
        Settings settings{{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                          {QStringLiteral("ONDREL_TRANSLATOR"), translator},
                          {QStringLiteral("ONDREL_LIBRETRANSLATE_URL"), backend.base_url()}};
        if (!gatewayToken.isEmpty())
            settings.append({QStringLiteral("ONDREL_SERVICE_TOKEN"), QString::fromLatin1(gatewayToken)});
        const Gateway gateway(settings);
        QVERIFY2(gateway.port() > 0, "the gateway did not say which port it listens on");

        const ondrel::service::Endpoint endpoint{gateway.base_url(), clientToken};
        const QString result = target.isEmpty()
            ? ondrel::service::gpt(endpoint, QStringLiteral("改写：\"") + kContent + u'"')
            : ondrel::service::translate(endpoint, kContent, target);
        QCOMPARE(result, shown);

        // The back-end also gets the gateway's start-up probe; only the posts count here.
        QList<FakeRequest> posts;
        for (const FakeRequest &r : backend.requests()) {
            if (r.method == "POST")
                posts.append(r);
        }
        if (!reachesBackend) {
            QVERIFY(posts.isEmpty());
            return;
        }
        QVERIFY(!posts.isEmpty());
        QCOMPARE(posts.first().path, backendPath);
        // The user's text reaches the back-end intact, blanks and line breaks included.
        QVERIFY2(holds_text(QJsonDocument::fromJson(posts.first().body).object(), kContent),
                 posts.first().body.constData());
    }

    void aboutDialogLineReadsTheGatewaysHealth()
    {
        FakeService backend;
        backend.set_reply("/v1/models", FakeReply::json(R"({"object":"list","data":[{"id":"m","object":"model"}]})"));
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_LLM_MODEL"), QStringLiteral("m")},
                         {QStringLiteral("ONDREL_TRANSLATOR"), QStringLiteral("baidu,llm")}});
        QVERIFY(gateway.port() > 0);
        // Baidu is named but has no credentials; the model answers the start-up probe, which
        // runs beside the server.
        QTRY_COMPARE_WITH_TIMEOUT(
            ondrel::service::check_health({gateway.base_url()}),
            QStringLiteral("服务状态：服务可以连接；翻译：baidu 未配置，llm 正常；对话模型 m：正常"), 10000);
    }
};

// Long answers, on a shrunk clock: the gateway runs at 1/20 of its time limits (answers
// committed after 250 ms, kept alive every 250 ms, 1.25 s / 2.75 s without a byte from the
// back-end end a translation / chat) and the client waits 1.5 s / 3 s per read instead of
// 30 s / 60 s. A back-end writing for seconds then plays a model writing for minutes. Shrunk
// further, the room between a keep-alive and the client's wait would be less than a busy
// machine can hold a process up.
class TestLongAnswers : public QObject
{
    Q_OBJECT
    const QString kTimeScale = QStringLiteral("0.05");

private Q_SLOTS:
    void answerOutlastingTheClientsWaitArrivesWhole_data()
    {
        QTest::addColumn<QString>("target"); // empty: a chat request
        QTest::addColumn<int>("clientWaitMs");
        QTest::newRow("translation") << QStringLiteral("en") << 1500;
        QTest::newRow("improvement") << QString() << 3000;
    }
    void answerOutlastingTheClientsWaitArrivesWhole()
    {
        QFETCH(QString, target);
        QFETCH(int, clientWaitMs);
        QString text;
        for (int i = 0; text.size() < 400; ++i)
            text += QStringLiteral("第%1句 & more; ").arg(i);
        FakeService backend;
        FakeReply stream;
        stream.headers = {{"Content-Type", "text/event-stream"}};
        stream.body = event_stream(text, 4);
        stream.mode = FakeReply::Mode::Trickle;
        // About 4.5 s in all: three times the translation's wait, half again the improvement's.
        stream.trickle_bytes = 64;
        stream.trickle_interval_ms = 32;
        backend.set_reply("/v1/chat/completions", stream);
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_TIME_SCALE"), kTimeScale}});
        QVERIFY(gateway.port() > 0);
        const ondrel::service::Endpoint endpoint{gateway.base_url()};
        const QString result = target.isEmpty()
            ? ondrel::service::gpt(endpoint, QStringLiteral("q"), clientWaitMs)
            : ondrel::service::translate(endpoint, QStringLiteral("q"), target, clientWaitMs);
        QCOMPARE(result, text.trimmed());
        QTRY_VERIFY(gateway.log().contains(QLatin1String(" streamed")));
    }

    void longTextTranslatedInPiecesArrivesWholeAndInOrder()
    {
        // Twelve paragraphs near the app's 5,000-character limit; the model "translates" by
        // upper-casing, taking 600 ms (12 s of the gateway's time) for each request: the
        // pieces take longer in all than the client waits for a byte.
        QString text;
        for (int p = 1; p <= 12; ++p) {
            QString paragraph = QStringLiteral("Paragraph %1:").arg(p);
            for (int s = 1; paragraph.size() < 380; ++s)
                paragraph += QStringLiteral(" sentence %1 of paragraph %2 & more.").arg(s).arg(p);
            text += paragraph + (p % 3 ? QStringLiteral("\n\n") : QStringLiteral("\r\n\r\n\n"));
        }
        text = text.trimmed();
        FakeService backend;
        backend.set_responder("/v1/chat/completions", [](const FakeRequest &request) {
            const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value(u"messages").toArray();
            FakeReply reply = chat_completion(messages.last().toObject().value(u"content").toString().toUpper());
            reply.delay_ms = 600;
            return reply;
        });
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_TIME_SCALE"), kTimeScale}});
        QVERIFY(gateway.port() > 0);
        const QString result = ondrel::service::translate({gateway.base_url()}, text, QStringLiteral("en"), 1500);
        QCOMPARE(result, text.toUpper());
        int posts = 0;
        for (const FakeRequest &r : backend.requests())
            posts += r.method == "POST";
        QVERIFY2(posts > 1, "a long text goes to the model in pieces");
    }

    void glossaryRenderingsReachTheAppInEveryPiece()
    {
        // The model renders a name as its system message says, and "freely" (its own way)
        // otherwise; the glossary must reach every piece that holds the name.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("glossary.tsv"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // As an editor on another system may save it: a byte-order mark and CRLF.
            file.write("\xEF\xBB\xBF# the team's names\r\n");
            file.write(QStringLiteral("林晓月\tLin Hsiao-yueh\r\n").toUtf8());
        }
        QString text;
        for (int p = 1; p <= 6; ++p) {
            QString paragraph = QStringLiteral("第%1段：林晓月").arg(p);
            while (paragraph.size() < 380)
                paragraph += QStringLiteral("继续写她的研究，");
            text += paragraph + QStringLiteral("。\n\n");
        }
        text = text.trimmed();
        FakeService backend;
        backend.set_responder("/v1/chat/completions", [](const FakeRequest &request) {
            const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value(u"messages").toArray();
            const QString system = messages.first().toObject().value(u"content").toString();
            if (system.contains(QLatin1String("JSON object")))
                return chat_completion(QStringLiteral("{}"));
            QString rendering = QStringLiteral("Xiaoyue Lin");
            const QString told = QStringLiteral("\n林晓月 = ");
            if (const int at = system.indexOf(told); at >= 0)
                rendering = system.mid(at + told.size()).section(QLatin1Char('\n'), 0, 0);
            QString answer = messages.last().toObject().value(u"content").toString();
            answer.replace(QStringLiteral("林晓月"), rendering);
            return chat_completion(answer);
        });
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_GLOSSARY_FILE"), path},
                         {QStringLiteral("ONDREL_TIME_SCALE"), kTimeScale}});
        QVERIFY(gateway.port() > 0);
        const QString result = ondrel::service::translate({gateway.base_url()}, text, QStringLiteral("en"), 1500);
        QCOMPARE(result.count(QStringLiteral("Lin Hsiao-yueh")), 6);
        QVERIFY(!result.contains(QStringLiteral("Xiaoyue Lin")));
        QCOMPARE(result.count(QStringLiteral("\n\n")), 5);
    }

    void silentBackendEndsInTheErrorTextBeforeTheClientGivesUp()
    {
        FakeService backend;
        FakeReply silent;
        silent.mode = FakeReply::Mode::Stall;
        backend.set_reply("/v1/chat/completions", silent);
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_TIME_SCALE"), kTimeScale}});
        QVERIFY(gateway.port() > 0);
        // The gateway's 504 arrives inside the client's wait: the odd-code text, not the
        // time-out text.
        QCOMPARE(ondrel::service::translate({gateway.base_url()}, QStringLiteral("q"), QStringLiteral("en"), 1500),
                 QStringLiteral("谜之错误"));
        backend.release_stalled();
    }

    void clientLeavingEndsTheBackendCall()
    {
        FakeService backend;
        FakeReply endless;
        endless.headers = {{"Content-Type", "text/event-stream"}};
        endless.body = event_stream(QString(20000, u'w'), 2); // minutes at this pace
        endless.mode = FakeReply::Mode::Trickle;
        endless.trickle_bytes = 32;
        endless.trickle_interval_ms = 20;
        backend.set_reply("/v1/chat/completions", endless);
        Gateway gateway({{QStringLiteral("ONDREL_LLM_URL"), backend.base_url() + QStringLiteral("/v1")},
                         {QStringLiteral("ONDREL_TIME_SCALE"), kTimeScale}});
        QVERIFY(gateway.port() > 0);
        QString result;
        std::thread caller([&] { result = ondrel::service::gpt({gateway.base_url()}, QStringLiteral("q"), 3000); });
        QVERIFY(backend.wait_for_requests(2, 10000)); // the start-up probe and the call
        ondrel::service::abort_all_calls();           // what closing the window does
        caller.join();
        QCOMPARE(result, QStringLiteral("请求超时或出错，请重试"));
        // Well before the call's own cap (30 s at this scale) would end it.
        QTRY_VERIFY_WITH_TIMEOUT(gateway.log().contains(QLatin1String("client left")), 15000);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestEndToEnd exchanges;
    TestLongAnswers long_answers;
    return QTest::qExec(&exchanges, argc, argv) | QTest::qExec(&long_answers, argc, argv);
}
#include "TestEndToEnd.moc"
