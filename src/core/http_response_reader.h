#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

namespace ondrel::service {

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
    QByteArray m_pending;         // input not consumed yet
    QByteArray m_body;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QString m_failure;
};

} // namespace ondrel::service
