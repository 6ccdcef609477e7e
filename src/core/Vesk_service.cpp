#include "Vesk_service.h"

#include "html_references.h"
#include "text_utils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslError>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#ifndef ONDREL_VERSION
#define ONDREL_VERSION "dev"
#endif

QString service_translate(const QString &base_url, const QString &content, const QString &target)
{
    return ondrel::service::translate(base_url, content, target, 30000);
}

QString service_gpt(const QString &base_url, const QString &question)
{
    return ondrel::service::gpt(base_url, question, 60000);
}

namespace ondrel::service {

QString failure_text()
{
    return QStringLiteral("请求超时或出错，请重试");
}

QString odd_code_text()
{
    return QStringLiteral("谜之错误");
}

namespace {

// ---------------------------------------------------------------------------------------
// Request bodies

void append_utf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// JSON string literal in UTF-8. A lone surrogate has no UTF-8 form, so it goes out as a
// \u escape, which keeps the text exactly as the caller gave it and the JSON valid.
void append_json_string(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    auto escape_unit = [&out](char16_t u) {
        out += "\\u";
        out += hex[(u >> 12) & 0xF];
        out += hex[(u >> 8) & 0xF];
        out += hex[(u >> 4) & 0xF];
        out += hex[u & 0xF];
    };
    out += '"';
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        switch (c) {
        case u'"': out += "\\\""; continue;
        case u'\\': out += "\\\\"; continue;
        case u'\n': out += "\\n"; continue;
        case u'\r': out += "\\r"; continue;
        case u'\t': out += "\\t"; continue;
        case u'\b': out += "\\b"; continue;
        case u'\f': out += "\\f"; continue;
        default: break;
        }
        if (c < 0x20) {
            escape_unit(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            append_utf8(out, QChar::surrogateToUcs4(c, text.at(i + 1).unicode()));
            ++i;
        } else if (QChar::isSurrogate(c)) {
            escape_unit(c);
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
}

// ---------------------------------------------------------------------------------------
// Reply parsing

enum class Code { Success, Other, Unreadable };

// A string code: optional white space, optional sign, decimal digits, optional white space.
Code judge_code_text(const QString &untrimmed)
{
    const QString text = trimmed(untrimmed);
    qsizetype begin = 0;
    const qsizetype end = text.size();
    bool negative = false;
    if (begin < end && (text.at(begin) == u'+' || text.at(begin) == u'-')) {
        negative = text.at(begin) == u'-';
        ++begin;
    }
    if (begin == end)
        return Code::Unreadable;
    // Only "is it 200" matters, so the value saturates instead of overflowing.
    int value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return Code::Unreadable;
        if (value <= 1000)
            value = value * 10 + (c - u'0');
    }
    return (!negative && value == 200) ? Code::Success : Code::Other;
}

Code judge_code(const QJsonValue &code)
{
    switch (code.type()) {
    case QJsonValue::Double: {
        // Integers and doubles both land here. Cut toward zero; a value with no whole part
        // (infinity, NaN) cannot be a code.
        const double value = code.toDouble();
        if (!std::isfinite(value))
            return Code::Unreadable;
        return std::trunc(value) == 200.0 ? Code::Success : Code::Other;
    }
    case QJsonValue::Bool:
        return Code::Other; // true and false count as 1 and 0
    case QJsonValue::String:
        return judge_code_text(code.toString());
    default:
        return Code::Unreadable;
    }
}

// The charset parameter of a Content-Type value, without quotes; empty when absent.
QByteArray charset_of(const QByteArray &content_type)
{
    const QList<QByteArray> parts = content_type.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq <= 0 || part.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

QString decode_body(const QByteArray &body, const QByteArray &content_type)
{
    const QByteArray charset = charset_of(content_type);
    if (!charset.isEmpty() && charset.indexOf('\0') < 0) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(body);
}

QString parse_reply_unguarded(Kind kind, const QByteArray &body, const QByteArray &content_type,
                              QString *failure)
{
    auto fail = [failure](const QString &why) {
        if (failure)
            *failure = why;
        return failure_text();
    };
    if (body.isEmpty())
        return fail(QStringLiteral("reply body is empty"));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(decode_body(body, content_type).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("reply body (%1 bytes) is not JSON: %2 at offset %3")
                        .arg(body.size())
                        .arg(error.errorString())
                        .arg(error.offset));
    if (!document.isObject())
        return fail(QStringLiteral("reply JSON is not an object"));

    const QJsonObject reply = document.object();
    const auto code = reply.constFind(QLatin1String("code"));
    if (code == reply.constEnd())
        return fail(QStringLiteral("reply has no \"code\""));
    switch (judge_code(*code)) {
    case Code::Unreadable:
        return fail(QStringLiteral("reply \"code\" is not a whole number"));
    case Code::Other:
        return odd_code_text();
    case Code::Success:
        break;
    }

    const QJsonValue msg = reply.value(QLatin1String("msg"));
    QJsonValue result;
    if (kind == Kind::Translate) {
        if (!msg.isObject())
            return fail(QStringLiteral("reply \"msg\" is missing or not an object"));
        result = msg.toObject().value(QLatin1String("translatedText"));
        if (!result.isString())
            return fail(QStringLiteral("reply \"msg\".\"translatedText\" is missing or not a string"));
    } else {
        result = msg;
        if (!result.isString())
            return fail(QStringLiteral("reply \"msg\" is missing or not a string"));
    }
    // Trimming after resolving also drops references that stand for white space at the ends.
    return trimmed(resolve_html_references(result.toString()));
}

// ---------------------------------------------------------------------------------------
// Diagnostics

void report_failure(const char *operation, QString reason)
{
    // One line each, whatever Qt put into the reason.
    for (QChar &c : reason) {
        if (c.unicode() < 0x20 || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85))
            c = u' ';
    }
    const QByteArray line = QByteArray("ondrel service: ") + operation + " failed: " + reason.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// The exchange: one HTTP/1.1 POST over a socket of the calling thread. Our own small client
// rather than QNetworkAccessManager, because that one sends a request again when the
// connection drops before the reply, lets header bytes arrive without restarting its
// transfer time-out, and hops through a thread of its own on every call.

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
    QByteArray authority;     // Host field
    QByteArray request_path;  // origin form, or the absolute URL for a forwarding proxy
    QByteArray proxy_authorization;
};

bool make_target(const QUrl &url, Target *target, QString *why)
{
    const QString scheme = url.scheme().toLower();
    target->tls = scheme == QLatin1String("https");
    const QString host = url.host(QUrl::FullyEncoded);
    if (!url.isValid() || host.isEmpty() || (scheme != QLatin1String("http") && !target->tls)
        || url.hasQuery() || url.hasFragment()) {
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
    const QNetworkProxy proxy =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url)).value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        if (target->tls) {
            // Tunnel with CONNECT; TLS then runs end to end.
            target->socket_proxy = QNetworkProxy(QNetworkProxy::HttpProxy, proxy.hostName(), proxy.port(),
                                                 proxy.user(), proxy.password());
        } else {
            // Plain http goes to the proxy with the absolute URL, as proxies expect.
            target->connect_host = proxy.hostName();
            target->connect_port = proxy.port();
            target->request_path = url.adjusted(QUrl::RemoveUserInfo).toEncoded();
            if (!proxy.user().isEmpty())
                target->proxy_authorization =
                    "Basic " + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64();
        }
        break;
    case QNetworkProxy::Socks5Proxy:
        target->socket_proxy = proxy;
        break;
    default:
        break;
    }
    return true;
}

QByteArray request_bytes(const Target &target, const QByteArray &body, const QByteArray &token)
{
    QByteArray out;
    out.reserve(body.size() + 256);
    out += "POST " + target.request_path + " HTTP/1.1\r\n";
    out += "Host: " + target.authority + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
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

QString exchange(Kind kind, const QString &base_url, const QByteArray &body, int timeout_ms, QString *failure)
{
    auto fail = [failure](const QString &why) {
        *failure = why;
        return failure_text();
    };
    if (!QCoreApplication::instance())
        return fail(QStringLiteral("no QCoreApplication"));

    const QString path = kind == Kind::Translate ? QStringLiteral("/gcloud/translate") : QStringLiteral("/gcloud/gpt");
    Target target;
    if (!make_target(QUrl(base_url + path, QUrl::StrictMode), &target, failure))
        return failure_text();

    const QByteArray token = qgetenv("ONDREL_SERVICE_TOKEN").trimmed();
    if (!is_header_safe(token))
        return fail(QStringLiteral("ONDREL_SERVICE_TOKEN holds control characters"));

    Exchange call(timeout_ms);
    const Registration registration(&call);
    if (!call.run(target, request_bytes(target, body, token), failure))
        return failure_text();
    return parse_reply_unguarded(kind, call.reader().body(), call.reader().header("Content-Type"), failure);
}

QString call_service(Kind kind, const char *operation, const QString &base_url,
                     QByteArray (*make_body)(const QString &, const QString &), const QString &a,
                     const QString &b, int timeout_ms)
{
    QString failure;
    QString outcome;
    try {
        outcome = exchange(kind, base_url, make_body(a, b), timeout_ms, &failure);
    } catch (const std::exception &e) {
        failure = QStringLiteral("unexpected exception: %1").arg(QString::fromLocal8Bit(e.what()));
        outcome = failure_text();
    } catch (...) {
        failure = QStringLiteral("unexpected exception");
        outcome = failure_text();
    }
    if (!failure.isEmpty()) {
        try {
            report_failure(operation, failure);
        } catch (...) {
        }
    }
    return outcome;
}

} // namespace

QByteArray translate_body(const QString &content, const QString &target)
{
    QByteArray out;
    out.reserve(content.size() * 3 + target.size() + 32);
    out += "{\"content\":";
    append_json_string(out, content);
    out += ",\"target\":";
    append_json_string(out, target);
    out += '}';
    return out;
}

QByteArray chat_body(const QString &question)
{
    QByteArray out;
    out.reserve(question.size() * 3 + 16);
    out += "{\"question\":";
    append_json_string(out, question);
    out += '}';
    return out;
}

QString parse_reply(Kind kind, const QByteArray &body, const QByteArray &content_type, QString *failure)
{
    try {
        return parse_reply_unguarded(kind, body, content_type, failure);
    } catch (...) {
        if (failure)
            *failure = QStringLiteral("reply could not be read");
        return failure_text();
    }
}

// ---------------------------------------------------------------------------------------
// ResponseReader

namespace {

QByteArray trimmed_field(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
}

bool is_token_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Index just past the blank line that ends the head (CRLF or bare LF line ends), or -1.
// The search starts at `from`, a line feed or earlier.
qsizetype end_of_head(const QByteArray &data, qsizetype from)
{
    for (qsizetype i = data.indexOf('\n', from); i >= 0; i = data.indexOf('\n', i + 1)) {
        if (i + 1 < data.size() && data.at(i + 1) == '\n')
            return i + 2;
        if (i + 2 < data.size() && data.at(i + 1) == '\r' && data.at(i + 2) == '\n')
            return i + 3;
    }
    return -1;
}

} // namespace

ResponseReader::State ResponseReader::fail(const QString &why)
{
    m_state = State::Failed;
    m_failure = why;
    m_pending.clear();
    return m_state;
}

QByteArray ResponseReader::header(QByteArrayView name) const
{
    for (const auto &field : m_headers) {
        if (QByteArrayView(field.first).compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return {};
}

ResponseReader::State ResponseReader::feed(QByteArrayView data)
{
    if (m_state == State::Done || m_state == State::Failed)
        return m_state;
    m_pending.append(data.data(), data.size());
    process();
    return m_state;
}

ResponseReader::State ResponseReader::end_of_stream()
{
    switch (m_state) {
    case State::Head:
        return fail(m_pending.isEmpty() ? QStringLiteral("connection closed without a reply")
                                        : QStringLiteral("connection closed inside the reply head"));
    case State::Body:
        if (m_framing == Framing::UntilClose) {
            m_state = State::Done;
            return m_state;
        }
        return fail(QStringLiteral("connection closed before the reply body was complete"));
    default:
        return m_state;
    }
}

void ResponseReader::process()
{
    while (m_state == State::Head || m_state == State::Body) {
        const bool progressed = m_state == State::Head ? read_head() : read_body();
        if (!progressed)
            return;
    }
}

bool ResponseReader::read_head()
{
    // A head that trickles in is not searched from its start again for every piece.
    const qsizetype end = end_of_head(m_pending, m_head_scanned);
    if (end < 0) {
        if (m_pending.size() > max_head)
            fail(QStringLiteral("reply head too large"));
        m_head_scanned = std::max<qsizetype>(0, m_pending.size() - 2);
        return false;
    }
    m_head_scanned = 0;
    if (end > max_head) {
        fail(QStringLiteral("reply head too large"));
        return false;
    }
    QList<QByteArray> lines = m_pending.left(end).split('\n');
    m_pending.remove(0, end);
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    // Status line: HTTP/1.x, a space, three digits, then nothing or a space and a phrase.
    const QByteArray &start = lines.at(0);
    if (start.size() < 12 || !start.startsWith("HTTP/1.") || !std::isdigit(uchar(start.at(7))) || start.at(8) != ' '
        || !std::isdigit(uchar(start.at(9))) || !std::isdigit(uchar(start.at(10))) || !std::isdigit(uchar(start.at(11)))
        || (start.size() > 12 && start.at(12) != ' ')) {
        fail(QStringLiteral("not an HTTP/1.x status line"));
        return false;
    }
    m_status = (start.at(9) - '0') * 100 + (start.at(10) - '0') * 10 + (start.at(11) - '0');
    if (m_status < 100) {
        fail(QStringLiteral("not an HTTP/1.x status line"));
        return false;
    }

    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.isEmpty())
            continue;
        if (line.at(0) == ' ' || line.at(0) == '\t') {
            // Obsolete line folding: continues the previous field.
            if (m_headers.isEmpty()) {
                fail(QStringLiteral("malformed header field"));
                return false;
            }
            m_headers.last().second += ' ' + trimmed_field(line);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !std::all_of(line.begin(), line.begin() + colon, is_token_char)) {
            fail(QStringLiteral("malformed header field"));
            return false;
        }
        m_headers.append({line.left(colon), trimmed_field(QByteArrayView(line).sliced(colon + 1))});
    }

    if (m_status >= 100 && m_status < 200) {
        if (m_status == 101) {
            fail(QStringLiteral("unexpected protocol switch"));
            return false;
        }
        return true; // an interim reply; the real one follows
    }

    m_state = State::Body;
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
        return true;
    }
    QByteArray transfer_coding;
    bool has_transfer_coding = false;
    qint64 length = -1;
    for (const auto &field : m_headers) {
        if (field.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            has_transfer_coding = true;
            const QList<QByteArray> codings = field.second.split(',');
            transfer_coding = trimmed_field(codings.last()).toLower();
        } else if (field.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Repeated fields or a list must all agree.
            for (const QByteArray &item : field.second.split(',')) {
                const QByteArray digits = trimmed_field(item);
                if (digits.isEmpty() || digits.size() > 18
                    || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    fail(QStringLiteral("malformed Content-Length"));
                    return false;
                }
                const qint64 value = digits.toLongLong();
                if (length >= 0 && value != length) {
                    fail(QStringLiteral("conflicting Content-Length"));
                    return false;
                }
                length = value;
            }
        }
    }
    if (has_transfer_coding) {
        // The coding wins over any length; without chunked last, the body runs to the close.
        m_framing = transfer_coding == "chunked" ? Framing::Chunked : Framing::UntilClose;
        m_chunk_step = ChunkStep::Size;
    } else if (length >= 0) {
        if (length > max_body) {
            fail(QStringLiteral("reply body too large"));
            return false;
        }
        m_framing = Framing::Length;
        m_remaining = length;
        if (length == 0)
            m_state = State::Done;
    } else {
        m_framing = Framing::UntilClose;
    }
    return true;
}

bool ResponseReader::read_body()
{
    switch (m_framing) {
    case Framing::Length: {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
        m_body.append(m_pending.constData(), take);
        m_pending.remove(0, take);
        m_remaining -= take;
        if (m_remaining == 0)
            m_state = State::Done;
        return false;
    }
    case Framing::UntilClose:
        if (m_body.size() + m_pending.size() > max_body) {
            fail(QStringLiteral("reply body too large"));
            return false;
        }
        m_body += m_pending;
        m_pending.clear();
        return false;
    case Framing::Chunked:
        return read_chunked();
    }
    return false;
}

bool ResponseReader::read_chunked()
{
    switch (m_chunk_step) {
    case ChunkStep::Size: {
        const qsizetype newline = m_pending.indexOf('\n');
        if (newline < 0) {
            if (m_pending.size() > 1024)
                fail(QStringLiteral("malformed chunk size"));
            return false;
        }
        QByteArrayView line(m_pending.constData(), newline);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype extension = line.indexOf(';');
        if (extension >= 0)
            line.truncate(extension);
        const QByteArray digits = trimmed_field(line);
        if (digits.isEmpty() || digits.size() > 15
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uchar(c)) != 0; })) {
            fail(QStringLiteral("malformed chunk size"));
            return false;
        }
        const qint64 size = digits.toLongLong(nullptr, 16);
        if (size > max_body - m_body.size()) {
            fail(QStringLiteral("reply body too large"));
            return false;
        }
        m_pending.remove(0, newline + 1);
        m_remaining = size;
        m_chunk_step = size == 0 ? ChunkStep::Trailer : ChunkStep::Data;
        return true;
    }
    case ChunkStep::Data: {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
        m_body.append(m_pending.constData(), take);
        m_pending.remove(0, take);
        m_remaining -= take;
        if (m_remaining > 0)
            return false;
        m_chunk_step = ChunkStep::DataEnd;
        return true;
    }
    case ChunkStep::DataEnd:
        if (m_pending.startsWith("\r\n")) {
            m_pending.remove(0, 2);
        } else if (m_pending.startsWith('\n')) {
            m_pending.remove(0, 1);
        } else if (m_pending.isEmpty() || m_pending == "\r") {
            return false;
        } else {
            fail(QStringLiteral("malformed chunk end"));
            return false;
        }
        m_chunk_step = ChunkStep::Size;
        return true;
    case ChunkStep::Trailer: {
        const qsizetype newline = m_pending.indexOf('\n');
        if (newline < 0) {
            if (m_trailer_size + m_pending.size() > max_head)
                fail(QStringLiteral("reply trailer too large"));
            return false;
        }
        const bool blank = newline == 0 || (newline == 1 && m_pending.at(0) == '\r');
        m_trailer_size += newline + 1;
        m_pending.remove(0, newline + 1);
        if (blank)
            m_state = State::Done;
        else if (m_trailer_size > max_head)
            fail(QStringLiteral("reply trailer too large"));
        return true;
    }
    }
    return false;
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
        QMetaObject::invokeMethod(&call->anchor, [call] { call->abort_now(); }, Qt::QueuedConnection);
    }
}

QString translate(const QString &base_url, const QString &content, const QString &target, int timeout_ms)
{
    return call_service(Kind::Translate, "translate", base_url, &translate_body, content, target, timeout_ms);
}

QString gpt(const QString &base_url, const QString &question, int timeout_ms)
{
    return call_service(
        Kind::Chat, "gpt", base_url, [](const QString &q, const QString &) { return chat_body(q); }, question,
        QString(), timeout_ms);
}

} // namespace ondrel::service
