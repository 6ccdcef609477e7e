// The request's body within its bound: read as it arrives, refused with 413
// past it (read and dropped up to a point, so the client still reads the
// reply), and the body of a request refused from its head read and dropped
// while small, so its connection is kept.
#include "server/exchange_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ondrel::gw {

namespace {

// How much of an oversized body is read and dropped, in multiples of the bound.
constexpr size_t kDrainLimitFactor = 16;
// The most of a refused request's body read (and dropped) to keep its
// connection: the app's requests are far smaller; past it, closing is cheaper.
constexpr unsigned long long kReadBeforeRefusing = 64 * 1024;

// The bound as a person would say it: "1 MiB", "64 KiB", "1000 bytes".
std::string too_large_text(size_t bound)
{
    std::string size = bound % (1024 * 1024) == 0 ? std::to_string(bound / (1024 * 1024)) + " MiB"
        : bound % 1024 == 0                       ? std::to_string(bound / 1024) + " KiB"
                                                  : std::to_string(bound) + " bytes";
    return "request body over " + size;
}

} // namespace

MHD_Result ExchangeSet::read_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, const char *upload,
                                  size_t *upload_size)
{
    if (*upload_size > 0) {
        const size_t n = *upload_size;
        *upload_size = 0;
        if (ex->too_large || ex->body.size() + n > config_.max_body_bytes) {
            // Over the bound: read on and drop what arrives (the client can then
            // read our 413), but only up to a point; past it, answer at once.
            ex->too_large = true;
            ex->body = std::string();
            ex->discarded += n;
            if (ex->discarded > kDrainLimitFactor * config_.max_body_bytes)
                return answer_mid_body(c, ex, Reply::error(413, too_large_text(config_.max_body_bytes)));
            return MHD_YES;
        }
        ex->body.append(upload, n);
        return MHD_YES;
    }
    if (ex->too_large)
        return refuse_too_large(c, ex);
    return body_complete(c, ex);
}

std::optional<Reply> ExchangeSet::declared_too_large(MHD_Connection *c) const
{
    // A declared length over the bound is refused before any of it is read
    // (and without "100 Continue") when the client waits for our word or
    // the body is huge; a smaller one is read and dropped so the client,
    // busy sending, still gets to read the 413.
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length)
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(length, &end, 10);
    const char *expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
    if (errno == ERANGE || n > kDrainLimitFactor * config_.max_body_bytes || (n > config_.max_body_bytes && expect)) {
        Reply r = Reply::error(413, too_large_text(config_.max_body_bytes));
        r.close = true;
        return r;
    }
    return std::nullopt;
}

MHD_Result ExchangeSet::refuse_from_head(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply)
{
    // A reply queued before the body is read ends the connection (its bytes
    // would be taken for the next request), so a small body is read and
    // dropped first, and a keep-alive client or balancer keeps its
    // connection. A client waiting for "100 Continue" sends no body: it gets
    // the reply now.
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool small = !length || std::strtoull(length, nullptr, 10) <= kReadBeforeRefusing;
    if (reply.close || !small || MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT))
        return answer_unread(c, ex, std::move(reply));
    ex->refusal = std::move(reply);
    return MHD_YES;
}

MHD_Result ExchangeSet::drop_refused_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, size_t *upload_size)
{
    if (*upload_size == 0)
        return answer_unread(c, ex, std::move(*ex->refusal));
    ex->discarded += *upload_size;
    *upload_size = 0;
    if (ex->discarded <= kReadBeforeRefusing)
        return MHD_YES;
    // Not worth reading on for the sake of the connection.
    return answer_mid_body(c, ex, std::move(*ex->refusal));
}

MHD_Result ExchangeSet::refuse_too_large(MHD_Connection *c, const std::shared_ptr<Exchange> &ex)
{
    slow_.body_done(c);
    Reply reply = Reply::error(413, too_large_text(config_.max_body_bytes));
    reply.close = closes(*ex);
    ex->sent(reply);
    return queue_reply(c, std::move(reply)) ? MHD_YES : MHD_NO;
}

MHD_Result ExchangeSet::answer_unread(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply)
{
    slow_.body_done(c);
    reply.close = reply.close || closes(*ex);
    ex->sent(reply);
    return queue_reply(c, std::move(reply)) ? MHD_YES : MHD_NO;
}

MHD_Result ExchangeSet::answer_mid_body(MHD_Connection *c, const std::shared_ptr<Exchange> &ex, Reply reply)
{
    // libmicrohttpd takes no reply while a body (here a chunked one: a
    // declared length is judged before it is read) arrives: this one is
    // written here, and the server then closes the connection, the rest
    // unread. It reads a request only once the reply before is out, so
    // nothing else of ours is in the socket.
    slow_.body_done(c);
    reply.close = true;
    if (ex->fd >= 0 && write_reply_now(ex->fd, reply, std::strcmp(ex->method, "HEAD") == 0))
        ex->sent(reply);
    return MHD_NO;
}

} // namespace ondrel::gw
