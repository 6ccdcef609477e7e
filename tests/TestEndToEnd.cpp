// The app's service client against the real ondrel-gateway executable in front of a fake
// back-end: what a back-end says must reach the user unchanged, whatever ampersands it holds.
#include "FakeService.h"
#include "core/Vesk_service.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <algorithm>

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
        // Its request log goes to our standard error, where a failing run shows it.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
    }
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    int port() const { return m_port; }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QProcess m_process;
    int m_port = 0;
};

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
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "TestEndToEnd.moc"
