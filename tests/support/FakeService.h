#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// One request as the fake service read it.
struct FakeRequest
{
    QByteArray method, path, body;
    QList<QPair<QByteArray, QByteArray>> headers;    // in arrival order, names as sent
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
};

// How the fake service answers a request.
struct FakeReply
{
    enum class Mode {
        Normal,         // Content-Length framing, connection kept open
        Chunked,        // Transfer-Encoding: chunked, the body in several chunks
        CloseDelimited, // no length: the body ends when the connection closes
        Stall,          // read the request, never answer (until release_stalled())
        Trickle,        // the whole response in pieces of trickle_bytes every trickle_interval_ms
        Reset,          // read the request, then reset the connection (RST)
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Mode mode = Mode::Normal;
    int delay_ms = 0;  // wait before answering
    bool held = false; // answered only once release_held() is called, however long that takes
    int trickle_bytes = 1, trickle_interval_ms = 0;

    static FakeReply json(const QByteArray &json_text, int status = 200); // Content-Type application/json
    static FakeReply translated(const QString &text);                     // {"code":200,"msg":{"translatedText":text}}
    static FakeReply answered(const QString &text);                       // {"code":200,"msg":text}
};

// A loopback HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that runs in its own
// thread, so a blocking client may call it from any thread, the test's main thread included.
// Every method is thread-safe. Request bodies must come with a Content-Length; a connection
// is kept for further requests unless the client sends "Connection: close".
class FakeService
{
public:
    FakeService();  // listening when it returns
    ~FakeService(); // closes every connection and joins the thread

    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    QString base_url() const; // "http://127.0.0.1:<port>"
    quint16 port() const;

    // Answer for every later request to path (query included, else without the query).
    void set_reply(const QByteArray &path, const FakeReply &reply);
    // Answer for paths without a reply of their own; initially 404 {"code":404}.
    void set_default_reply(const FakeReply &reply);
    // Answer made from each request to path (takes precedence over set_reply); runs on the
    // fake's own thread.
    void set_responder(const QByteArray &path, std::function<FakeReply(const FakeRequest &)> respond);

    QList<FakeRequest> requests() const;
    int request_count() const;
    // Blocks until at least n requests have arrived or timeout_ms has passed; for threads
    // without an event loop to spin (QTRY_* serves the others). True when they arrived.
    bool wait_for_requests(int n, int timeout_ms) const;
    void clear_requests();

    void release_stalled(); // closes the connections held by Stall
    void release_held();    // answers the requests whose reply is held, as the reply says

    struct State;

private:
    std::unique_ptr<State> d;
};
