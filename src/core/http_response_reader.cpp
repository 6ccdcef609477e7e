#include "http_response_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ondrel::service {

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
    default: return m_state;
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
    case Framing::Chunked: return read_chunked();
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

} // namespace ondrel::service
