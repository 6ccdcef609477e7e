#include "server/reply.h"

#include "common/json.h"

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
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.content_type.empty() ? kJsonContentType : reply.content_type.c_str());
    if (reply.close)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    if (reply.retry_after.count() > 0)
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(reply.retry_after.count()).c_str());
    if (reply.www_authenticate)
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const bool ok = MHD_queue_response(c, static_cast<unsigned>(reply.status), r) == MHD_YES;
    MHD_destroy_response(r);
    return ok;
}

} // namespace ondrel::gw
