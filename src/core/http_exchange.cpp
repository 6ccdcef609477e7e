#include "http_exchange.h"

#include "http_response_reader.h"
#include "ondrel_version.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// One HTTP/1.1 POST or GET over a socket of the calling thread: our own small client rather
// than QNetworkAccessManager, which was measured to send a POST again when the connection
// drops before the reply, and to cut off a reply head that arrives slowly (header bytes do
// not restart its transfer time-out).

namespace ondrel::service {

namespace {

template <typename Enum>
QString enum_name(Enum value)
{
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(int(value));
    return key ? QString::fromLatin1(key) : QString::number(int(value));
}

bool is_loopback_host(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool is_header_safe(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c != 0x7F; });
}

// Where to connect and what to send there.
struct Target
{
    bool tls = false;
    QString connect_host; // ACE form; also the name TLS verifies
    quint16 connect_port = 0;
    QNetworkProxy socket_proxy{QNetworkProxy::NoProxy};
    QByteArray authority;    // Host field
    QByteArray request_path; // origin form, or the absolute URL for a forwarding proxy
    QByteArray proxy_authorization;
};

bool make_target(const QUrl &url, Target *target, QString *why)
{
    const QString scheme = url.scheme().toLower();
    target->tls = scheme == QLatin1String("https");
    const QString host = url.host(QUrl::FullyEncoded);
    if (!url.isValid() || host.isEmpty() || (scheme != QLatin1String("http") && !target->tls) || url.hasQuery()
        || url.hasFragment()) {
        *why = QStringLiteral("service base URL is malformed");
        return false;
    }
    const int port = url.port(target->tls ? 443 : 80);
    target->connect_host = host;
    target->connect_port = quint16(port);
    target->authority = (host.contains(QLatin1Char(':')) ? '[' + host.toLatin1() + ']' : host.toLatin1());
    if (url.port() != -1)
        target->authority += ':' + QByteArray::number(port);
    target->request_path = url.path(QUrl::FullyEncoded).toLatin1();

    // A service on this machine is never reached through a proxy; elsewhere the platform's
    // settings apply (on Linux the *_proxy variables).
    if (is_loopback_host(url.host()))
        return true;
    const QNetworkProxy proxy = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url))
                                    .value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        if (target->tls) {
            // Tunnel with CONNECT; TLS then runs end to end.
            target->socket_proxy = QNetworkProxy(QNetworkProxy::HttpProxy, proxy.hostName(), proxy.port(), proxy.user(),
                                                 proxy.password());
        } else {
            // Plain http goes to the proxy with the absolute URL, as proxies expect.
            target->connect_host = proxy.hostName();
            target->connect_port = proxy.port();
            target->request_path = url.adjusted(QUrl::RemoveUserInfo).toEncoded();
            if (!proxy.user().isEmpty())
                target->proxy_authorization = "Basic "
                    + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64();
        }
        break;
    case QNetworkProxy::Socks5Proxy: target->socket_proxy = proxy; break;
    default: break;
    }
    return true;
}

enum class Method { Get, Post };

// A GET carries no body, so it says nothing about one.
QByteArray request_bytes(const Target &target, Method method, const QByteArray &body, const QByteArray &token)
{
    const bool post = method == Method::Post;
    QByteArray out;
    out.reserve(body.size() + 256);
    out += (post ? "POST " : "GET ") + target.request_path + " HTTP/1.1\r\n";
    out += "Host: " + target.authority + "\r\n";
    if (post) {
        out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    out += "Accept: application/json\r\n";
    out += "User-Agent: Ondrel/" ONDREL_VERSION "\r\n";
    // Nothing is kept for a later call, so the server may close as soon as it has answered.
    out += "Connection: close\r\n";
    if (!token.isEmpty())
        out += "Authorization: Bearer " + token + "\r\n";
    if (!target.proxy_authorization.isEmpty())
        out += "Proxy-Authorization: " + target.proxy_authorization + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

enum class Phase { Connecting, Sending, Waiting, Reading };

QLatin1String phase_name(Phase phase)
{
    switch (phase) {
    case Phase::Connecting: return QLatin1String("connecting");
    case Phase::Sending: return QLatin1String("sending the request");
    case Phase::Waiting: return QLatin1String("waiting for the reply");
    case Phase::Reading: return QLatin1String("reading the reply");
    }
    return QLatin1String("?");
}

class Exchange
{
public:
    explicit Exchange(int timeout_ms) : m_timeout_ms(timeout_ms) {}
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    QObject anchor; // on the exchange's thread; queued aborts are delivered through it
    std::atomic<bool> aborted{false};

    // Blocks until the reply is complete or the exchange failed; *failure says why.
    bool run(const Target &target, const QByteArray &request, QString *failure)
    {
        m_request = request;
        if (m_timeout_ms > 0) {
            m_watchdog.setSingleShot(true);
            // A coarse timer may fire 5 % early or late: 1.5 s either side of 30 s.
            m_watchdog.setTimerType(Qt::PreciseTimer);
            m_watchdog.setInterval(m_timeout_ms);
            QObject::connect(&m_watchdog, &QTimer::timeout, &anchor, [this] {
                finish(QStringLiteral("no data within %1 ms while %2").arg(m_timeout_ms).arg(phase_name(m_phase)));
            });
        }

        QSslSocket *ssl = nullptr;
        if (target.tls) {
            if (!QSslSocket::supportsSsl()) {
                *failure = QStringLiteral("TLS is not available");
                return false;
            }
            ssl = new QSslSocket;
            m_socket.reset(ssl);
            QObject::connect(ssl, &QSslSocket::encrypted, &anchor, [this] { on_connected(); });
            QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, &anchor, [this] { restart_watchdog(); });
            QObject::connect(ssl, &QSslSocket::sslErrors, &anchor, [this](const QList<QSslError> &errors) {
                if (!errors.isEmpty())
                    m_tls_problem = errors.first().errorString();
            });
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            QObject::connect(m_socket.get(), &QTcpSocket::connected, &anchor, [this] { on_connected(); });
        }
        m_socket->setProxy(target.socket_proxy);
        QObject::connect(m_socket.get(), &QTcpSocket::bytesWritten, &anchor, [this] { on_bytes_written(); });
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, &anchor, [this] { on_ready_read(); });
        QObject::connect(m_socket.get(), &QTcpSocket::disconnected, &anchor, [this] { on_end_of_stream(); });
        QObject::connect(m_socket.get(), &QTcpSocket::errorOccurred, &anchor,
                         [this](QAbstractSocket::SocketError error) { on_socket_error(error); });

        if (aborted.load()) {
            finish(QStringLiteral("request aborted"));
        } else {
            restart_watchdog();
            if (ssl)
                ssl->connectToHostEncrypted(target.connect_host, target.connect_port);
            else
                m_socket->connectToHost(target.connect_host, target.connect_port);
            if (!m_finished)
                m_loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        m_watchdog.stop();
        if (!m_failure.isEmpty())
            m_socket->abort();
        *failure = m_failure;
        return m_failure.isEmpty();
    }

    // On the exchange's own thread only.
    void abort_now() { finish(QStringLiteral("request aborted")); }

    const ResponseReader &reader() const { return m_reader; }

private:
    void restart_watchdog()
    {
        if (m_timeout_ms > 0 && !m_finished)
            m_watchdog.start();
    }

    void on_connected()
    {
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_phase = Phase::Sending;
        restart_watchdog();
        m_socket->write(m_request);
    }

    void on_bytes_written()
    {
        if (m_phase == Phase::Sending && m_socket->bytesToWrite() == 0)
            m_phase = Phase::Waiting;
        restart_watchdog();
    }

    void on_ready_read()
    {
        if (m_finished)
            return;
        m_phase = Phase::Reading;
        restart_watchdog();
        judge(m_reader.feed(m_socket->readAll()));
    }

    void on_end_of_stream()
    {
        if (m_finished)
            return;
        const ResponseReader::State state = m_reader.feed(m_socket->readAll());
        if ((state == ResponseReader::State::Head || state == ResponseReader::State::Body)
            && m_reader.end_of_stream() == ResponseReader::State::Failed) {
            finish(m_reader.failure()); // "connection closed ..."
            return;
        }
        judge(m_reader.state());
    }

    void on_socket_error(QAbstractSocket::SocketError error)
    {
        if (m_finished)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError)
            return on_end_of_stream();
        QString why = QStringLiteral("transfer failed while %1 (%2)").arg(phase_name(m_phase), enum_name(error));
        if (!m_tls_problem.isEmpty())
            why += QStringLiteral(": ") + m_tls_problem;
        finish(why);
    }

    void judge(ResponseReader::State state)
    {
        if (state == ResponseReader::State::Done)
            finish(QString());
        else if (state == ResponseReader::State::Failed)
            finish(QStringLiteral("bad HTTP reply: ") + m_reader.failure());
    }

    void finish(const QString &failure)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_failure = failure;
        m_watchdog.stop();
        m_loop.quit();
    }

    // Made before the timer and the socket: it gives a bare thread its event dispatcher.
    QEventLoop m_loop;
    QTimer m_watchdog;
    std::unique_ptr<QTcpSocket> m_socket;
    ResponseReader m_reader;
    QByteArray m_request;
    const int m_timeout_ms;
    Phase m_phase = Phase::Connecting;
    bool m_finished = false;
    QString m_failure;
    QString m_tls_problem;
};

// Calls in flight, so that a closing window can abort them from its own thread.
struct Registry
{
    std::mutex mutex;
    std::vector<Exchange *> calls;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

class Registration
{
public:
    explicit Registration(Exchange *call) : m_call(call)
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.push_back(call);
    }
    ~Registration()
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.erase(std::remove(r.calls.begin(), r.calls.end(), m_call), r.calls.end());
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

private:
    Exchange *m_call;
};

bool exchange(const QUrl &url, Method method, const QByteArray &body, const QByteArray &bearer_token, int timeout_ms,
              HttpReply *reply, QString *failure)
{
    if (!QCoreApplication::instance()) {
        *failure = QStringLiteral("no QCoreApplication");
        return false;
    }
    Target target;
    if (!make_target(url, &target, failure))
        return false;
    if (!is_header_safe(bearer_token)) {
        *failure = QStringLiteral("the service token holds control characters");
        return false;
    }
    Exchange call(timeout_ms);
    const Registration registration(&call);
    if (!call.run(target, request_bytes(target, method, body, bearer_token), failure))
        return false;
    reply->status = call.reader().status();
    reply->content_type = call.reader().header("Content-Type");
    reply->body = call.reader().body();
    return true;
}

} // namespace

bool post_json(const QUrl &url, const QByteArray &body, const QByteArray &bearer_token, int timeout_ms,
               HttpReply *reply, QString *failure)
{
    return exchange(url, Method::Post, body, bearer_token, timeout_ms, reply, failure);
}

bool get(const QUrl &url, const QByteArray &bearer_token, int timeout_ms, HttpReply *reply, QString *failure)
{
    return exchange(url, Method::Get, QByteArray(), bearer_token, timeout_ms, reply, failure);
}

void abort_all_calls()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Exchange *call : r.calls) {
        call->aborted.store(true);
        // The socket belongs to the call's thread, so the abort runs there. The call
        // unregisters before its anchor dies and pending events die with the anchor, so
        // `call` is alive whenever this runs.
        QMetaObject::invokeMethod(
            &call->anchor, [call] { call->abort_now(); }, Qt::QueuedConnection);
    }
}

} // namespace ondrel::service
