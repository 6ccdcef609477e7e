// The blocking client against the loopback fake service.
#include "CaptureOutput.h"
#include "FakeService.h"
#include "RawSockets.h"
#include "ScopedEnv.h"
#include "core/Vesk_service.h"
#include "core/http_exchange.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace svc = ondrel::service;

Q_DECLARE_METATYPE(FakeReply)

namespace {

const QString kFailure = QStringLiteral("请求超时或出错，请重试");
const QString kOddCode = QStringLiteral("谜之错误");

QByteArray capture_stdout(const std::function<void()> &body)
{
    return capture_output(1, body);
}

QJsonObject json_of(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

FakeReply with_mode(FakeReply reply, FakeReply::Mode mode)
{
    reply.mode = mode;
    return reply;
}

// Self-signed for localhost and 127.0.0.1, valid 2000 to 2099; made for these tests only.
const char kTestCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBZzCCAQ6gAwIBAgICEAAwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJbG9jYWxo
b3N0MCAXDTAwMDEwMTAwMDAwMFoYDzIwOTkxMjMxMjM1OTU5WjAUMRIwEAYDVQQD
DAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATN0pXL1L5R/Zmn
zS3RVi0zH7NviIkQmzLiVc4Gyyl/5ozNM9J8FHZVqprqsKLLPiTMBNJixqDKgfnj
Iz6G7ynjo04wTDAPBgNVHRMBAf8EBTADAQH/MBoGA1UdEQQTMBGCCWxvY2FsaG9z
dIcEfwAAATAdBgNVHQ4EFgQUupuDm1Y0RLB6MxGCKEyf+jBHl/4wCgYIKoZIzj0E
AwIDRwAwRAIgbWTQFfrXG9Ramp8lAjzwxt3NPxdxH8ULHVCqYjAA99QCIGHyiWMZ
F2O5xeEYyzqZBb1A29bx03pI2b+tW2aawv8T
-----END CERTIFICATE-----
)";
const char kTestKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeHO+bsSTxA9p5dRE
toy2skyVZwaQzR0QZVrwE0iIsaehRANCAATN0pXL1L5R/ZmnzS3RVi0zH7NviIkQ
mzLiVc4Gyyl/5ozNM9J8FHZVqprqsKLLPiTMBNJixqDKgfnjIz6G7ynj
-----END PRIVATE KEY-----
)";

// A TLS server on its own thread that answers every request with one fixed reply.
class TlsServer : public QTcpServer
{
public:
    explicit TlsServer(const QByteArray &reply) : m_reply(reply) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(QSslCertificate(QByteArray(kTestCertificate)));
        socket->setPrivateKey(QSslKey(QByteArray(kTestKey), QSsl::Ec));
        auto *received = new QByteArray;
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, received] {
            *received += socket->readAll();
            const qsizetype head = received->indexOf("\r\n\r\n");
            if (head < 0)
                return;
            const qsizetype at = received->toLower().indexOf("content-length:");
            const qsizetype length =
                received->mid(at + 15, received->indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (received->size() < head + 4 + length)
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(m_reply.size()) + "\r\n\r\n" + m_reply);
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, [socket, received] {
            delete received;
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    QByteArray m_reply;
};

class TlsService
{
public:
    explicit TlsService(const QByteArray &reply)
    {
        m_server = new TlsServer(reply);
        m_server->moveToThread(&m_thread);
        m_thread.start();
        // The functors carry the pointer: the server thread never reads this object on our stack.
        QMetaObject::invokeMethod(
            m_server, [server = m_server] { server->listen(QHostAddress::LocalHost, 0); },
            Qt::BlockingQueuedConnection);
        m_port = m_server->serverPort();
    }
    ~TlsService()
    {
        QMetaObject::invokeMethod(
            m_server, [server = m_server] { delete server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    quint16 port() const { return m_port; }

private:
    QThread m_thread;
    TlsServer *m_server = nullptr;
    quint16 m_port = 0;
};

} // namespace

class TestServiceClient : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<FakeService> service;

private Q_SLOTS:
    void init() { service = std::make_unique<FakeService>(); }
    void cleanup() { service.reset(); }

    void statusIsNotLookedAt_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {200, 201, 400, 401, 403, 404, 409, 418, 500, 502, 503})
            QTest::addRow("status %d", status) << status;
    }
    void statusIsNotLookedAt()
    {
        QFETCH(int, status);
        FakeReply reply = FakeReply::translated(QStringLiteral("Hello"));
        reply.status = status;
        service->set_reply("/gcloud/translate", reply);
        QCOMPARE(svc::translate({service->base_url()}, QStringLiteral("你好"), QStringLiteral("en"), 5000),
                 QStringLiteral("Hello"));
    }

    void framings_data()
    {
        QTest::addColumn<FakeReply>("reply");
        const FakeReply ok = FakeReply::answered(QStringLiteral("  答案 \n"));
        QTest::newRow("content length") << ok;
        QTest::newRow("chunked") << with_mode(ok, FakeReply::Mode::Chunked);
        QTest::newRow("close delimited") << with_mode(ok, FakeReply::Mode::CloseDelimited);
        FakeReply late = ok;
        late.delay_ms = 100;
        QTest::newRow("answered late, within the time-out") << late;
        FakeReply pieces = with_mode(ok, FakeReply::Mode::Trickle);
        pieces.trickle_bytes = 7;
        QTest::newRow("in small pieces") << pieces;
        FakeReply gbk = FakeReply::answered(QString());
        gbk.headers = {{"Content-Type", "application/json; charset=GBK"}};
        gbk.body = QStringEncoder("GBK").encode(QStringLiteral("{\"code\":200,\"msg\":\"  答案 \\n\"}"));
        QTest::newRow("GBK declared in the header") << gbk;
    }
    void framings()
    {
        QFETCH(FakeReply, reply);
        service->set_reply("/gcloud/gpt", reply);
        QCOMPARE(svc::gpt({service->base_url()}, QStringLiteral("q"), 5000), QStringLiteral("答案"));
        QCOMPARE(service->request_count(), 1);
    }

    void transportFaults_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::newRow("connection reset") << with_mode(FakeReply::translated("x"), FakeReply::Mode::Reset);
        FakeReply torn = FakeReply::translated("x");
        torn.headers.append(
            {QByteArray("Content-Length"), QByteArray("500")}); // promises more than it sends, then closes
        torn.mode = FakeReply::Mode::CloseDelimited;
        QTest::newRow("closed in the middle of the body") << torn;
        QTest::newRow("empty body") << FakeReply::json(QByteArray());
        QTest::newRow("HTML page") << FakeReply::json("<html><body>Bad Gateway</body></html>", 502);
    }
    void transportFaults()
    {
        QFETCH(FakeReply, reply);
        service->set_reply("/gcloud/translate", reply);
        QByteArray out;
        QString result;
        out = capture_stdout([&] { result = svc::translate({service->base_url()}, "secret words", "en", 5000); });
        QCOMPARE(result, kFailure);
        QCOMPARE(out.count('\n'), 1);
        QVERIFY(out.endsWith('\n'));
        QVERIFY2(!out.contains("secret"), out.constData());
        // One request: a broken exchange is not sent again.
        QCOMPARE(service->request_count(), 1);
    }

    void connectionRefused()
    {
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(closed_port());
        QString result;
        const QByteArray out = capture_stdout([&] { result = svc::translate({url}, "x", "en", 30000); });
        QCOMPARE(result, kFailure);
        QCOMPARE(out.count('\n'), 1);
        QVERIFY2(out.contains("ConnectionRefused"), out.constData());
    }

    void malformedBaseUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("empty") << QString();
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:8787");
        QTest::newRow("not http") << QStringLiteral("ftp://127.0.0.1:21");
        QTest::newRow("no host") << QStringLiteral("http://");
        QTest::newRow("bad port") << QStringLiteral("http://127.0.0.1:99999");
        QTest::newRow("space in host") << QStringLiteral("http://exa mple.com");
        QTest::newRow("query") << QStringLiteral("http://127.0.0.1:1/?a=b");
        QTest::newRow("fragment") << QStringLiteral("http://127.0.0.1:1/#top");
    }
    void malformedBaseUrl()
    {
        QFETCH(QString, url);
        QString result;
        const QByteArray out = capture_stdout([&] { result = svc::gpt({url}, "x", 2000); });
        QCOMPARE(result, kFailure);
        QCOMPARE(out.count('\n'), 1);
    }

    void stallTimesOut()
    {
        service->set_reply("/gcloud/translate", with_mode(FakeReply::translated("x"), FakeReply::Mode::Stall));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(svc::translate({service->base_url()}, "x", "en", 300), kFailure);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 250, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed))); // not the 30 s default
        QCOMPARE(service->request_count(), 1);
        service->release_stalled();
    }

    void connectionSetUpTimesOut()
    {
        FullBacklog listener;
        QElapsedTimer clock;
        clock.start();
        QString result;
        const QByteArray out = capture_stdout(
            [&] { result = svc::gpt({QStringLiteral("http://127.0.0.1:%1").arg(listener.port())}, "x", 300); });
        QCOMPARE(result, kFailure);
        QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(out.count('\n'), 1);
    }

    void timeOutBoundsEachWaitNotTheTotal()
    {
        // Three bytes every 50 ms: over 40 pieces, more than 2 s in all, twice the 1 s
        // time-out, yet no single wait comes near it even on a busy machine.
        FakeReply reply = with_mode(FakeReply::translated(QStringLiteral("slow but steady")), FakeReply::Mode::Trickle);
        reply.trickle_bytes = 3;
        reply.trickle_interval_ms = 50;
        service->set_reply("/gcloud/translate", reply);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(svc::translate({service->base_url()}, "x", "en", 1000), QStringLiteral("slow but steady"));
        QVERIFY2(clock.elapsed() > 1500, qPrintable(QString::number(clock.elapsed())));
    }

    void requestShape_data()
    {
        QTest::addColumn<QString>("content");
        QTest::newRow("plain") << QStringLiteral("hello");
        QTest::newRow("untrimmed") << QStringLiteral("  \n\t你好，\"世界\"\\ \r\n\u3000 ");
        QTest::newRow("astral") << QString::fromUcs4(U"😀x😀");
    }
    void requestShape()
    {
        QFETCH(QString, content);
        service->set_reply("/gcloud/translate", FakeReply::translated("T"));
        service->set_reply("/gcloud/gpt", FakeReply::answered("A"));
        QCOMPARE(svc::translate({service->base_url()}, content, QStringLiteral("zh-cn"), 5000), QStringLiteral("T"));
        QCOMPARE(svc::gpt({service->base_url()}, content, 5000), QStringLiteral("A"));

        const QList<FakeRequest> requests = service->requests();
        QCOMPARE(requests.size(), 2);
        const FakeRequest &t = requests.at(0);
        QCOMPARE(t.method, QByteArray("POST"));
        QCOMPARE(t.path, QByteArray("/gcloud/translate"));
        QCOMPARE(t.header("content-type"), QByteArray("application/json"));
        QVERIFY(t.header("Authorization").isEmpty());
        QVERIFY(t.body.startsWith("{\"content\":"));
        QCOMPARE(json_of(t.body).value("content").toString(), content);
        QCOMPARE(json_of(t.body).value("target").toString(), QStringLiteral("zh-cn"));
        QCOMPARE(json_of(t.body).size(), 2);

        const FakeRequest &g = requests.at(1);
        QCOMPARE(g.method, QByteArray("POST"));
        QCOMPARE(g.path, QByteArray("/gcloud/gpt"));
        QCOMPARE(g.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(json_of(g.body).value("question").toString(), content);
        QCOMPARE(json_of(g.body).size(), 1);
    }

    void authorization_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("none") << QByteArray() << QByteArray();
        QTest::newRow("token") << QByteArray("s3cr3t.T0K-en") << QByteArray("Bearer s3cr3t.T0K-en");
    }
    void authorization()
    {
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, header);
        service->set_reply("/gcloud/gpt", FakeReply::answered("A"));
        QCOMPARE(svc::gpt({service->base_url(), token}, "q", 5000), QStringLiteral("A"));
        QCOMPARE(service->requests().value(0).header("authorization"), header);
    }

    void failureLineNeverShowsTheToken()
    {
        service->set_reply("/gcloud/gpt", FakeReply::json("<html>no</html>", 500));
        const svc::Endpoint endpoint{service->base_url(), "s3cr3t"};
        QByteArray out = capture_stdout([&] { QCOMPARE(svc::gpt(endpoint, "q", 5000), kFailure); });
        QCOMPARE(out.count('\n'), 1);
        QVERIFY2(!out.contains("s3cr3t"), out.constData());

        // A token that would break the header is refused, not sent, and not shown either.
        const svc::Endpoint injecting{service->base_url(), "s3cr3t\r\nX-Injected: 1"};
        service->clear_requests();
        out = capture_stdout([&] { QCOMPARE(svc::gpt(injecting, "q", 5000), kFailure); });
        QCOMPARE(service->request_count(), 0);
        QCOMPARE(out.count('\n'), 1);
        QVERIFY2(!out.contains("s3cr3t"), out.constData());
    }

    void outcomesAndTheirLines_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("lines");
        QTest::newRow("success writes nothing") << FakeReply::translated("ok") << QStringLiteral("ok") << 0;
        QTest::newRow("other code writes nothing")
            << FakeReply::json("{\"code\":403,\"msg\":\"quota\"}") << kOddCode << 0;
        QTest::newRow("msg of the wrong type writes one line")
            << FakeReply::json("{\"code\":200,\"msg\":\"secret words\"}") << kFailure << 1;
        QTest::newRow("code 200.0 as text writes one line")
            << FakeReply::json("{\"code\":\"200.0\",\"msg\":{\"translatedText\":\"x\"}}") << kFailure << 1;
    }
    void outcomesAndTheirLines()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, expected);
        QFETCH(int, lines);
        service->set_reply("/gcloud/translate", reply);
        QString result;
        const QByteArray out = capture_stdout(
            [&] { result = svc::translate({service->base_url()}, "secret words", "en", 5000); });
        QCOMPARE(result, expected);
        QCOMPARE(out.count('\n'), lines);
        QVERIFY2(!out.contains("secret"), out.constData());
    }

    void https()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        TlsService tls(R"({"code":200,"msg":{"translatedText":"secure"}})");
        const QString by_ip = QStringLiteral("https://127.0.0.1:%1").arg(tls.port());
        const QString by_name = QStringLiteral("https://localhost:%1").arg(tls.port());

        // Default checks: a certificate nobody vouches for is refused.
        QString result;
        QByteArray out = capture_stdout([&] { result = svc::translate({by_ip}, "x", "en", 5000); });
        QCOMPARE(result, kFailure);
        QCOMPARE(out.count('\n'), 1);
        QVERIFY2(out.contains("SslHandshakeFailed"), out.constData());

        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = saved;
        trusting.addCaCertificate(QSslCertificate(QByteArray(kTestCertificate)));
        QSslConfiguration::setDefaultConfiguration(trusting);
        const QString via_ip = svc::translate({by_ip}, "x", "en", 5000);
        const QString via_name = svc::translate({by_name}, "x", "en", 5000);
        QSslConfiguration::setDefaultConfiguration(saved);
        QCOMPARE(via_ip, QStringLiteral("secure"));
        QCOMPARE(via_name, QStringLiteral("secure"));
    }

    void plainHttpThroughAProxy()
    {
        // The proxy gets the absolute URL (and our credentials for it); the fake plays the proxy.
        const ScopedEnv no_proxy("no_proxy", QByteArray());
        const ScopedEnv no_proxy_upper("NO_PROXY", QByteArray());
        const ScopedEnv proxy("http_proxy", "http://user:pa%3Ass@127.0.0.1:" + QByteArray::number(service->port()));
        service->set_default_reply(FakeReply::translated("proxied"));
        QCOMPARE(svc::translate({QStringLiteral("http://service.example:8080/api")}, "x", "en", 5000),
                 QStringLiteral("proxied"));
        const FakeRequest request = service->requests().value(0);
        QCOMPARE(request.path, QByteArray("http://service.example:8080/api/gcloud/translate"));
        QCOMPARE(request.header("Host"), QByteArray("service.example:8080"));
        QCOMPARE(request.header("Proxy-Authorization"), "Basic " + QByteArray("user:pa:ss").toBase64());
    }

    void loopbackIsNeverProxied()
    {
        const ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + QByteArray::number(closed_port()));
        service->set_reply("/gcloud/gpt", FakeReply::answered("direct"));
        QCOMPARE(svc::gpt({service->base_url()}, "q", 5000), QStringLiteral("direct"));
        QCOMPARE(service->requests().value(0).header("Host"),
                 QStringLiteral("127.0.0.1:%1").arg(service->port()).toUtf8());
    }

    void abortFromAnotherThread()
    {
        service->set_reply("/gcloud/gpt", with_mode(FakeReply::answered("x"), FakeReply::Mode::Stall));
        std::thread closer([&] {
            service->wait_for_requests(1, 10000);
            svc::abort_all_calls();
        });
        QElapsedTimer clock;
        clock.start();
        const QString result = svc::gpt({service->base_url()}, "q", 60000);
        closer.join();
        QCOMPARE(result, kFailure);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        service->release_stalled();
    }

    void abortLeavesLaterCallsAlone()
    {
        svc::abort_all_calls(); // nothing in flight
        service->set_reply("/gcloud/gpt", FakeReply::answered("fine"));
        QCOMPARE(svc::gpt({service->base_url()}, "q", 5000), QStringLiteral("fine"));
    }

    void abortEndsEveryCallOfAPool()
    {
        // What a closing window does: abort until its pool is idle.
        service->set_default_reply(with_mode(FakeReply::answered("x"), FakeReply::Mode::Stall));
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        constexpr int calls = 6; // two of them wait in the queue at first
        std::atomic<int> failures{0};
        for (int i = 0; i < calls; ++i) {
            pool.start([&, i] {
                const QString url = service->base_url();
                const QString r = (i % 2) ? svc::gpt({url}, "q", 60000) : svc::translate({url}, "c", "en", 60000);
                failures += r == kFailure;
            });
        }
        QTRY_COMPARE(service->request_count(), 4);
        QElapsedTimer clock;
        clock.start();
        do {
            svc::abort_all_calls();
        } while (!pool.waitForDone(50));
        QCOMPARE(failures.load(), calls);
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        service->release_stalled();
    }

    void callsFromManyThreads()
    {
        // Each caller gets its own answer: a per-caller base URL prefix picks the reply.
        constexpr int pooled = 8;
        constexpr int plain = 2;
        for (int i = 0; i < pooled + plain; ++i) {
            FakeReply reply = FakeReply::translated(QStringLiteral("result %1").arg(i));
            reply.delay_ms = 20 * (i % 3);
            service->set_reply(QByteArray("/c") + QByteArray::number(i) + "/gcloud/translate", reply);
        }
        std::mutex mutex; // also lets race detectors see the hand-over of the results
        QVector<QString> results(pooled + plain);
        auto call = [&](int i) {
            const QString r = svc::translate({service->base_url() + QStringLiteral("/c%1").arg(i)},
                                             QStringLiteral("text %1").arg(i), "en", 10000);
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = r;
        };
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        for (int i = 0; i < pooled; ++i)
            pool.start([&call, i] { call(i); });
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = pooled; i < pooled + plain; ++i) {
            threads.emplace_back(QThread::create([&call, i] { call(i); }));
            threads.back()->start();
        }
        QVERIFY(pool.waitForDone(30000));
        for (auto &t : threads)
            QVERIFY(t->wait(30000));
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < pooled + plain; ++i)
            QCOMPARE(results[i], QStringLiteral("result %1").arg(i));
        QCOMPARE(service->request_count(), pooled + plain);
    }
};

QTEST_GUILESS_MAIN(TestServiceClient)
#include "TestServiceClient.moc"
