#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

// The two blocking exchanges with the service. Safe on any non-GUI thread that has a
// QCoreApplication; they share nothing between calls and never throw. Every failure comes
// back as "请求超时或出错，请重试", a code other than 200 as "谜之错误".
QString service_translate(const QString &base_url, const QString &content, const QString &target);
QString service_gpt(const QString &base_url, const QString &question);

namespace ondrel::service {

// Aborts every exchange in flight at this moment (thread-safe): each returns the failure
// text promptly. Lets a closing window end without waiting out a 60 s time-out.
void abort_all_calls();

// Same exchanges with an explicit time-out (ms) for the set-up and each wait for data;
// the public functions use 30 000 and 60 000. Tests use short values; 0 or less waits for
// ever.
QString translate(const QString &base_url, const QString &content, const QString &target, int timeout_ms);
QString gpt(const QString &base_url, const QString &question, int timeout_ms);

// The two message texts every caller may get back instead of a result.
QString failure_text();   // "请求超时或出错，请重试"
QString odd_code_text();  // "谜之错误"

enum class Kind { Translate, Chat };

// Judges one reply body without any network: decodes it (UTF-8 unless content_type names
// another known charset), reads "code" and the result member, resolves character
// references and trims. Returns the result, odd_code_text() or failure_text(); on
// failure_text() a one-line reason (never the body's contents) goes into *failure.
QString parse_reply(Kind kind, const QByteArray &body, const QByteArray &content_type,
                    QString *failure = nullptr);

// The request bodies exactly as sent: {"content":…,"target":…} and {"question":…}, UTF-8.
QByteArray translate_body(const QString &content, const QString &target);
QByteArray chat_body(const QString &question);

// Incremental reader of one HTTP/1.x response: status line, header fields and a body framed
// by Content-Length, chunked coding or the end of the connection. Interim 1xx replies are
// skipped. Pure (no sockets), so it can be tested and fuzzed on its own.
class ResponseReader
{
public:
    enum class State { Head, Body, Done, Failed };

    static constexpr qsizetype max_head = 64 * 1024;
    static constexpr qsizetype max_body = 64 * 1024 * 1024;

    State feed(QByteArrayView data);
    State end_of_stream(); // the peer closed the connection
    State state() const { return m_state; }

    int status() const { return m_status; }
    QByteArray header(QByteArrayView name) const; // first field of that name, case-insensitive
    const QByteArray &body() const { return m_body; }
    QString failure() const { return m_failure; } // why the state is Failed

private:
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void process();
    bool read_head();
    bool read_body();
    bool read_chunked();
    State fail(const QString &why);

    State m_state = State::Head;
    Framing m_framing = Framing::UntilClose;
    ChunkStep m_chunk_step = ChunkStep::Size;
    qint64 m_remaining = 0;
    qsizetype m_trailer_size = 0;
    qsizetype m_head_scanned = 0; // where the search for the end of the head resumes
    QByteArray m_pending; // input not consumed yet
    QByteArray m_body;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QString m_failure;
};

} // namespace ondrel::service
