/*
 * Serves scripted HTTP replies on a loopback port from a thread of its own. The constructor starts
 * that thread and opens the listener on it; each accepted socket is wrapped in a Connection, which
 * buffers bytes, cuts off one request at a time, logs it in the State, asks the State for a reply
 * and writes it in the way its mode demands. Test threads reach the reply tables and the log under
 * the State's mutex. Whatever touches sockets is instead run on the server thread by a blocking
 * call, so a responder, which already runs there, must not release replies or destroy the service.
 */
#include "FakeService.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <sys/socket.h>

// When a header is repeated, the first one received wins.
QByteArray FakeRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Carries no length header: answer() adds the framing that suits the mode.
FakeReply FakeReply::json(const QByteArray &json_text, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    reply.body = json_text;
    return reply;
}

// Going through QJsonDocument escapes quotes and control characters, so the text cannot break the
// JSON around it.
FakeReply FakeReply::translated(const QString &text)
{
    const QJsonObject msg{{QStringLiteral("translatedText"), text}};
    const QJsonObject body{{QStringLiteral("code"), 200}, {QStringLiteral("msg"), msg}};
    return json(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

FakeReply FakeReply::answered(const QString &text)
{
    const QJsonObject body{{QStringLiteral("code"), 200}, {QStringLiteral("msg"), text}};
    return json(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

namespace {

// A status not listed still gets a placeholder phrase, which keeps the status line well formed;
// clients go by the number.
QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Stops short of the blank line that ends the head, so that the caller can append its framing
// header first.
QByteArray head_of(const FakeReply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason_phrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        head += h.first + ": " + h.second + "\r\n";
    return head;
}

} // namespace

// Everything shared between the test's threads and the server thread.
struct FakeService::State
{
    // Mutable because reply_for() is const and still has to lock.
    mutable std::mutex mutex;
    mutable std::condition_variable request_arrived;
    std::map<QByteArray, FakeReply> replies;
    std::map<QByteArray, std::function<FakeReply(const FakeRequest &)>> responders;
    FakeReply default_reply = FakeReply::json(QByteArrayLiteral("{\"code\":404}"), 404);
    QList<FakeRequest> requests;

    // Written on the server thread and read by any other without the mutex, hence atomic.
    std::atomic<quint16> port{0};
    QThread thread;
    QObject *home = nullptr; // lives on `thread`; owns the server and every connection

    // Looks for a responder under the exact path, then a fixed reply under the exact path, then
    // one under the path without its query, then the default. A request for /a?x=1 thus finds a
    // reply set for /a, but not a responder set for /a.
    FakeReply reply_for(const FakeRequest &request) const
    {
        // The responder is copied out and called with the mutex free, so it may itself call
        // set_reply() or requests(); the mutex is not recursive and would deadlock otherwise.
        // While it runs, the other connections wait, as they share its thread.
        std::function<FakeReply(const FakeRequest &)> respond;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto r = responders.find(request.path);
            if (r != responders.end())
                respond = r->second;
        }
        if (respond)
            return respond(request);
        const QByteArray &path = request.path;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = replies.find(path);
        if (it == replies.end()) {
            const qsizetype query = path.indexOf('?');
            if (query >= 0)
                it = replies.find(path.left(query));
        }
        return it != replies.end() ? it->second : default_reply;
    }
};

namespace {

// One accepted connection; it lives on the server thread and is owned by the State's home.
class Connection : public QObject
{
public:
    Connection(FakeService::State *state, QTcpSocket *socket, QObject *parent)
        : QObject(parent),
          m_state(state),
          m_socket(socket)
    {
        // Takes the socket over from the server, so that it is deleted together with this
        // connection.
        socket->setParent(this);
        // Keeps the system from merging small writes, which matters for trickled replies.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { on_data(); });
        // Deletion is deferred because the signal can arrive while one of this object's own
        // methods is still on the stack.
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        // Picks up bytes that arrived before readyRead was connected and would not be announced
        // again.
        on_data();
    }

    bool stalled() const { return m_stalled; }
    void release() { m_socket->disconnectFromHost(); }
    // Answers straight away: a held reply ignores its delay_ms. The stored reply is cleared first,
    // so a second release finds nothing to send.
    void release_held()
    {
        if (!m_held)
            return;
        const FakeReply reply = *m_held;
        m_held.reset();
        if (m_socket->state() == QAbstractSocket::ConnectedState) // the client may have given up meanwhile
            answer(reply, m_held_close_after);
    }

private:
    // Handles one request at a time. m_busy stays set from here until done(), so requests sent
    // ahead wait in the buffer and answers leave in the order of arrival.
    void on_data()
    {
        m_buffer += m_socket->readAll();
        while (!m_busy && !m_stalled && m_socket->state() == QAbstractSocket::ConnectedState) {
            FakeRequest request;
            if (!take_request(&request))
                return;
            {
                // The lock must end before reply_for(), which takes the same mutex. Logging before
                // answering lets a test see a request whose reply is held, delayed or stalled.
                std::lock_guard<std::mutex> lock(m_state->mutex);
                m_state->requests.append(request);
            }
            m_state->request_arrived.notify_all();
            const bool close_after = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
            const FakeReply reply = m_state->reply_for(request);
            m_busy = true;
            if (reply.held) {
                m_held = reply;
                m_held_close_after = close_after;
                return;
            }
            if (reply.delay_ms > 0) {
                // With this as context, the timer is dropped if the connection is deleted before
                // it fires.
                QTimer::singleShot(reply.delay_ms, this, [this, reply, close_after] { answer(reply, close_after); });
                return;
            }
            answer(reply, close_after);
        }
    }

    // Cuts one complete request off the buffer.
    bool take_request(FakeRequest *request)
    {
        const qsizetype end_of_head = m_buffer.indexOf("\r\n\r\n");
        if (end_of_head < 0)
            return false;
        // Splitting at the newline leaves a carriage return on each line, which trimmed() removes.
        // "POST /a HTTP/1.1" gives the method POST and the path /a.
        const QList<QByteArray> lines = m_buffer.left(end_of_head).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request->method = start.value(0);
        request->path = start.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // Skips the four bytes of the blank line. With the head ending at 40 and a length of 10,
        // the body starts at 44 and the buffer must hold 54 bytes; anything beyond is left for the
        // next request.
        const qsizetype body_start = end_of_head + 4;
        if (m_buffer.size() - body_start < length)
            return false;
        request->body = m_buffer.mid(body_start, length);
        m_buffer.remove(0, body_start + length);
        return true;
    }

    // Modes that break have written the whole response and go on to done(). Those that return
    // either finish later, as Trickle does, or leave m_busy set, so that no further request is
    // answered on this connection.
    void answer(const FakeReply &reply, bool close_after)
    {
        switch (reply.mode) {
        case FakeReply::Mode::Stall: m_stalled = true; return;
        case FakeReply::Mode::Reset: {
            // Linger 0 turns the close into a reset instead of an orderly shutdown.
            const linger option{1, 0};
            ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
            m_socket->abort();
            deleteLater();
            return;
        }
        case FakeReply::Mode::CloseDelimited:
            m_socket->write(head_of(reply) + "Connection: close\r\n\r\n" + reply.body);
            m_socket->disconnectFromHost();
            return;
        case FakeReply::Mode::Chunked: {
            QByteArray out = head_of(reply) + "Transfer-Encoding: chunked\r\n\r\n";
            // Several chunks, so the client really has to join them.
            const qsizetype piece = std::max<qsizetype>(1, (reply.body.size() + 2) / 3);
            for (qsizetype at = 0; at < reply.body.size(); at += piece) {
                const QByteArray chunk = reply.body.mid(at, piece);
                // Chunk sizes are hexadecimal on the wire: 26 bytes are announced as 1a.
                out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
            }
            out += "0\r\n\r\n";
            m_socket->write(out);
            break;
        }
        case FakeReply::Mode::Trickle:
            // Status line and headers are cut into pieces too, not just the body. At least one
            // byte must go per step, or the rest would never shrink.
            trickle(head_of(reply) + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n"
                        + reply.body,
                    std::max(1, reply.trickle_bytes), std::max(0, reply.trickle_interval_ms), close_after);
            return;
        case FakeReply::Mode::Normal:
            m_socket->write(head_of(reply) + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n"
                            + reply.body);
            break;
        }
        done(close_after);
    }

    // Writes one piece and schedules itself for the remainder: 10 bytes in pieces of 4 leave as 4,
    // 4 and 2, and the last step calls done(). It stops quietly once the client is gone.
    void trickle(const QByteArray &rest, int piece, int interval_ms, bool close_after)
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        m_socket->write(rest.left(piece));
        // Hands the piece to the system now, so that it does not wait in Qt's buffer and join the
        // next one.
        m_socket->flush();
        if (rest.size() <= piece) {
            done(close_after);
            return;
        }
        QTimer::singleShot(interval_ms, this, [this, rest = rest.mid(piece), piece, interval_ms, close_after] {
            trickle(rest, piece, interval_ms, close_after);
        });
    }

    // Frees the connection for its next request. Bytes that came in while it was busy raise no new
    // readyRead, so on_data() is scheduled for them, from the event loop rather than nested in the
    // current call.
    void done(bool close_after)
    {
        m_busy = false;
        if (close_after) {
            m_socket->disconnectFromHost();
            return;
        }
        if (!m_buffer.isEmpty())
            QTimer::singleShot(0, this, [this] { on_data(); });
    }

    // Not owned; the State outlives each connection because ~FakeService() deletes them first.
    FakeService::State *m_state;
    QTcpSocket *m_socket;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_stalled = false;
    std::optional<FakeReply> m_held;
    bool m_held_close_after = false;
};

} // namespace

FakeService::FakeService() : d(std::make_unique<State>())
{
    // Created without a parent, since an object that has one cannot be moved to another thread.
    d->home = new QObject;
    d->home->moveToThread(&d->thread);
    d->thread.setObjectName(QStringLiteral("FakeService"));
    State *shared = d.get();
    // The QThread object belongs to the constructing thread, so only a direct connection runs this
    // lock on the server thread as it ends.
    QObject::connect(
        &d->thread, &QThread::finished, &d->thread, [shared] { std::lock_guard<std::mutex> lock(shared->mutex); },
        Qt::DirectConnection);
    d->thread.start();
    State *state = d.get();
    // Blocks until the listener is open, so the port is already set when the constructor returns.
    // The server is created inside the call so that it belongs to the server thread.
    QMetaObject::invokeMethod(
        d->home,
        [state] {
            auto *server = new QTcpServer(state->home);
            QObject::connect(server, &QTcpServer::newConnection, server, [state, server] {
                // One newConnection signal may stand for several waiting sockets, so the queue is
                // drained.
                while (QTcpSocket *socket = server->nextPendingConnection())
                    new Connection(state, socket, state->home);
            });
            if (!server->listen(QHostAddress::LocalHost, 0))
                qFatal("FakeService: cannot listen on 127.0.0.1: %s", qPrintable(server->errorString()));
            state->port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

FakeService::~FakeService()
{
    // The home and everything under it go on the server thread, which is still running here.
    QObject *home = d->home;
    // Sockets and timers must be destroyed on their own thread, and before the State they point
    // to. The children are copied first because each deletion alters the home's list.
    QMetaObject::invokeMethod(
        home,
        [home] {
            const QObjectList children = home->children();
            qDeleteAll(children);
        },
        Qt::BlockingQueuedConnection);
    home->deleteLater(); // runs as the thread finishes
    d->thread.quit();
    d->thread.wait();
    // Pairs with the lock taken as the thread finished: whatever the server thread did is
    // ordered before the State goes away, in a way race detectors can see.
    std::lock_guard<std::mutex> lock(d->mutex);
}

QString FakeService::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port.load());
}

quint16 FakeService::port() const
{
    return d->port.load();
}

// Replaces an earlier reply for the path. A connection works on its own copy, so an answer already
// under way does not change.
void FakeService::set_reply(const QByteArray &path, const FakeReply &reply)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->replies[path] = reply;
}

// Setting an empty function switches the responder off again: reply_for() then falls through to
// the fixed replies.
void FakeService::set_responder(const QByteArray &path, std::function<FakeReply(const FakeRequest &)> respond)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->responders[path] = std::move(respond);
}

void FakeService::set_default_reply(const FakeReply &reply)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->default_reply = reply;
}

QList<FakeRequest> FakeService::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

int FakeService::request_count() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->requests.size());
}

// Counts the log, including requests that arrived before the call, so it returns at once if n are
// already there. After clear_requests() only new arrivals count.
bool FakeService::wait_for_requests(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->request_arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [this, n] { return d->requests.size() >= n; });
}

void FakeService::clear_requests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->requests.clear();
}

// Affects just the replies held at this moment; a later request with a held reply waits for
// another call. The cast skips the listener, which is also a child of the home.
void FakeService::release_held()
{
    QObject *home = d->home;
    QMetaObject::invokeMethod(
        home,
        [home] {
            const QObjectList children = home->children();
            for (QObject *child : children) {
                if (auto *connection = dynamic_cast<Connection *>(child))
                    connection->release_held();
            }
        },
        Qt::BlockingQueuedConnection);
}

// The client sees the connection close without a response. A stalling reply still in its delay is
// not marked stalled yet, so it is passed over.
void FakeService::release_stalled()
{
    QObject *home = d->home;
    QMetaObject::invokeMethod(
        home,
        [home] {
            const QObjectList children = home->children();
            for (QObject *child : children) {
                if (auto *connection = dynamic_cast<Connection *>(child); connection && connection->stalled())
                    connection->release();
            }
        },
        Qt::BlockingQueuedConnection);
}
