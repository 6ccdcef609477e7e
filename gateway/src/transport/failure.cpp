#include "transport/failure.h"

#include "common/json.h"
#include "common/text.h"

namespace ondrel::gw {

using nlohmann::json;

const char *reason_word(Reason reason)
{
    switch (reason) {
    case Reason::None: return "";
    case Reason::Unreachable: return "unreachable";
    case Reason::KeyRejected: return "key-rejected";
    case Reason::ModelNotFound: return "model-not-found";
    case Reason::WrongPath: return "wrong-path";
    case Reason::RateLimited: return "rate-limited";
    case Reason::Timeout: return "timeout";
    case Reason::Tls: return "tls";
    case Reason::BadReply: return "bad-reply";
    }
    return "";
}

Reason reason_of_status(int status)
{
    if (status == 401 || status == 403)
        return Reason::KeyRejected;
    if (status == 404 || status == 405)
        return Reason::WrongPath;
    if (status == 429)
        return Reason::RateLimited;
    return Reason::None;
}

std::string safe_reason(std::string_view text, const std::vector<std::string> &secrets)
{
    return one_line(redact(std::string(text), secrets), 200);
}

std::string backend_message(const std::string &body, const std::string &content_type,
                            const std::vector<std::string> &secrets)
{
    std::string text;
    const json j = parse_json(body);
    if (j.is_object()) {
        const json *error = json_member(j, "error");
        if (const std::string *m = error ? json_string(*error, "message") : nullptr)
            text = *m;
        else if (error && error->is_string())
            text = error->get<std::string>();
        else if (const std::string *message = json_string(j, "message"))
            text = *message;
        else if (const std::string *detail = json_string(j, "detail"))
            text = *detail;
    } else if (j.is_string()) {
        text = j.get<std::string>();
    } else if ((j.is_discarded() || j.is_null()) && !body.empty()) {
        // Proxies answer with HTML pages; their markup helps nobody.
        const bool html = content_type.find("html") != std::string::npos
            || body.find('<') == body.find_first_not_of(" \t\r\n");
        text = html ? "non-JSON reply" : body;
    }
    return safe_reason(text, secrets);
}

std::optional<ProbeResult> probe_transfer_failure(const BackendReply &r, const Backend &backend, const Log &log)
{
    switch (r.failure) {
    case Failure::None: return std::nullopt;
    case Failure::Cancelled: return ProbeResult::Unchecked; // stopping before the probe finished: nothing to say
    case Failure::Connect: log.line(backend.unreachable_line()); return ProbeResult::failed(Reason::Unreachable);
    case Failure::NoDescriptor: log.line(out_of_descriptors_line(backend)); return ProbeResult::Unchecked;
    case Failure::ConnectTimeout:
    case Failure::Deadline:
    case Failure::Idle: log.line(backend.unreachable_line()); return ProbeResult::failed(Reason::Timeout);
    case Failure::Tls:
        log.line(backend.label() + " at " + backend.base().str() + ": " + r.detail);
        return ProbeResult::failed(Reason::Tls);
    case Failure::TooLarge:
    case Failure::Transport:
        log.line(backend.label() + " at " + backend.base().str() + ": " + r.detail);
        return ProbeResult::failed(Reason::BadReply);
    }
    return std::nullopt;
}

CallResult read_reply(const std::function<CallResult()> &read)
{
    try {
        return read();
    } catch (const std::exception &) {
        // Every reader checks the types it reads; this is the last line.
        return CallResult::bad_reply("upstream reply could not be read");
    }
}

std::string out_of_descriptors_line(const Backend &backend)
{
    return "out of file descriptors: no connection to " + backend.label() + " at " + backend.base().str()
        + " could be opened; raise the gateway's limit (ulimit -n, LimitNOFILE=) or lower ONDREL_MAX_CONNECTIONS";
}

bool map_backend_failure(const BackendReply &r, const Backend &backend, const std::vector<std::string> &secrets,
                         CallResult *out)
{
    switch (r.failure) {
    case Failure::Connect:
        *out = CallResult::failure(502, "cannot reach upstream at " + backend.base().str(), r.attempts);
        out->unanswered = true;
        out->reason = Reason::Unreachable;
        return true;
    case Failure::NoDescriptor:
        // The gateway's own shortage: the back-end is not to blame, and
        // another vendor would fare no better.
        *out = CallResult::failure(503, "gateway busy: no file descriptor left for a connection", r.attempts);
        out->retry_after = std::chrono::seconds(1);
        return true;
    case Failure::ConnectTimeout:
        // A plain-HTTP port sits waiting on a TLS hello it cannot read.
        *out = CallResult::failure(504,
                                   "upstream at " + backend.base().str() + " did not accept a connection in time"
                                       + (backend.base().scheme == "https"
                                              ? std::string(" (no TLS answer: if it speaks plain HTTP, use http://)")
                                              : std::string()),
                                   r.attempts);
        out->unanswered = true;
        out->reason = Reason::Timeout;
        return true;
    case Failure::Deadline:
    case Failure::Idle:
        *out = CallResult::failure(504, "upstream did not answer in time", r.attempts);
        out->unanswered = true;
        out->reason = Reason::Timeout;
        return true;
    case Failure::Tls:
        *out = CallResult::failure(502,
                                   "upstream TLS failed: " + r.detail
                                       + (r.detail.find("wrong version number") != std::string::npos
                                              ? " (if it speaks plain HTTP, use http://)"
                                              : ""),
                                   r.attempts);
        out->unanswered = true;
        out->reason = Reason::Tls;
        return true;
    case Failure::TooLarge: *out = CallResult::bad_reply("upstream failed: " + r.detail, r.attempts); return true;
    case Failure::Transport:
        // Reset, or closed without (the rest of) a reply: the back-end gave no answer.
        *out = CallResult::failure(502, "upstream failed: " + r.detail, r.attempts);
        out->unanswered = true;
        return true;
    case Failure::Cancelled: *out = CallResult::failure(499, "call cancelled", r.attempts); return true;
    case Failure::None: break;
    }
    if (r.status >= 200 && r.status < 300)
        return false;
    const std::string reason = backend_message(r.body, r.content_type, secrets);
    const std::string head = r.status == 429 ? "upstream rate limit (status 429)"
                                             : "upstream status " + std::to_string(r.status);
    *out = CallResult::failure(r.status == 429 ? 429 : 502, reason.empty() ? head : head + ": " + reason, r.attempts);
    out->unanswered = r.status >= 500;
    out->reason = reason_of_status(r.status);
    return true;
}

} // namespace ondrel::gw
