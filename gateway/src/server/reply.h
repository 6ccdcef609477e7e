#pragma once
// What the server sends for a request: a status and a body, by default the
// app's JSON envelope {"code": status, "msg": ...}.

#include <nlohmann/json.hpp>

#include <microhttpd.h>

#include <chrono>
#include <string>

namespace ondrel::gw {

struct Reply
{
    int status = 200;
    std::string body;
    bool www_authenticate = false;
    std::string content_type;            // empty: JSON
    std::string vendor;                  // what answered without a back-end call ("cache"), for the log
    bool close = false;                  // close the connection after it: what follows cannot be trusted
    std::chrono::seconds retry_after{0}; // above 0: sent as Retry-After

    static Reply ok(const nlohmann::json &msg);
    static Reply error(int code, const std::string &message);
};

// Queues a complete reply on the connection, which takes its body; false when
// libmicrohttpd refused it.
bool queue_reply(MHD_Connection *c, Reply reply);

// Writes a complete reply, with Connection: close, straight to the socket;
// for a reply libmicrohttpd cannot take (while a body arrives), so nothing
// else may be on its way out. head: the body is left out. False when not all
// of it could be written at once.
bool write_reply_now(int fd, Reply reply, bool head);

inline constexpr const char *kJsonContentType = "application/json; charset=utf-8";

} // namespace ondrel::gw
