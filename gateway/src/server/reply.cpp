#include "server/reply.h"

#include "common/json.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace ondrel::gw {

using nlohmann::json;

Reply Reply::ok(const json &msg)
{
    Reply r;
    r.status = 200;
    r.body = dump_json(json{{"code", 200}, {"msg", msg}});
    return r;
}

Reply Reply::error(int code, const std::string &message)
{
    Reply r;
    r.status = code;
    r.body = dump_json(json{{"code", code}, {"msg", message}});
    return r;
}

namespace {

// The headers a reply carries besides those libmicrohttpd adds itself.
std::vector<std::pair<const char *, std::string>> reply_headers(const Reply &reply)
{
    std::vector<std::pair<const char *, std::string>> out;
    out.emplace_back(MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.empty() ? kJsonContentType : reply.content_type);
    if (reply.close)
        out.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    if (reply.retry_after.count() > 0)
        out.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(reply.retry_after.count()));
    if (reply.www_authenticate)
        out.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    return out;
}

} // namespace

bool queue_reply(MHD_Connection *c, Reply reply)
{
    // The body is handed over rather than copied: a large reply waiting for a
    // slow reader is held once, and freed with the response.
    auto *body = new std::string(std::move(reply.body));
    MHD_Response *r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void *cls) { delete static_cast<std::string *>(cls); }, body);
    if (!r) {
        delete body;
        return false;
    }
    for (const auto &[name, value] : reply_headers(reply))
        MHD_add_response_header(r, name, value.c_str());
    const bool ok = MHD_queue_response(c, static_cast<unsigned>(reply.status), r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

bool write_reply_now(int fd, Reply reply, bool head)
{
    reply.close = true;
    std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " "
        + MHD_get_reason_phrase_for(static_cast<unsigned>(reply.status)) + "\r\n";
    for (const auto &[name, value] : reply_headers(reply))
        bytes += std::string(name) + ": " + value + "\r\n";
    bytes += std::string(MHD_HTTP_HEADER_CONTENT_LENGTH) + ": " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!head)
        bytes += reply.body;
    // The socket's buffer is empty and the reply small: it goes at once or not at all.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace ondrel::gw
