#pragma once
// A call: what the gateway asks of one back-end (or of a chain of them) for
// one request of the app, however many transfers it takes. Its result is what
// the app's endpoint answers.

#include "transport/event_loop.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::gw {

// Why a back-end gave no answer, in words a user can act on. The words are
// what /healthz and --check say; the app shows each in its own words.
enum class Reason {
    None,          // no failure, or none of the kinds below
    Unreachable,   // nothing listening, name not resolved
    KeyRejected,   // the API key or credentials were refused
    ModelNotFound, // the chat model does not know the model asked for
    WrongPath,     // the base URL answers, but not as the back-end's API
    RateLimited,   // too many requests, or the quota is used up
    Timeout,       // no connection or no answer in time
    Tls,           // the TLS handshake or the certificate failed
    BadReply,      // an answer that is not that back-end's
};

// "unreachable", "key-rejected", ...; "" for None.
const char *reason_word(Reason reason);

// Code 200 with text, or an error code with a short English reason.
struct CallResult
{
    int code = 200;
    std::string text;
    std::string message;
    // The back-end's HTTP status per attempt, for the request log (0: no reply).
    std::vector<int> statuses;
    bool truncated = false; // the model hit its token limit; text is partial
    // No answer of the back-end's own: unreachable, no reply in time, a
    // connection ended without a reply, a server error or a reply that is not
    // the back-end's. With a 429 or a 503 (not configured) it lets a chain try
    // the next vendor.
    bool unanswered = false;
    std::string vendor; // the translator that answered, for the log line
    // A text sent in pieces: how many, and how many of them the cache answered.
    size_t pieces = 0;
    size_t pieces_cached = 0;
    std::chrono::seconds retry_after{0}; // above 0: when the app may ask again (a user's limit)
    Reason reason = Reason::None;
    // The vendor asks for the same request again after this wait (a rate
    // limit it documents as passing); negative: no such request.
    std::chrono::milliseconds resend_after{-1};
    // The vendor refused the signature, and signing the other way its
    // documents allow may pass.
    bool other_signature = false;

    static CallResult failure(int code, std::string message, std::vector<int> statuses = {})
    {
        CallResult r;
        r.code = code;
        r.message = std::move(message);
        r.statuses = std::move(statuses);
        return r;
    }
    // A reply that is not the back-end's kind of answer (a proxy's page, a
    // shape its API never sends): no answer to this text either.
    static CallResult bad_reply(std::string message, std::vector<int> statuses = {})
    {
        CallResult r = failure(502, std::move(message), std::move(statuses));
        r.unanswered = true;
        r.reason = Reason::BadReply;
        return r;
    }
    // The vendor's own trouble reported inside a 200 (its time-out, a system
    // error): no answer to this text, so a chain may try the next vendor.
    static CallResult server_failure(int code, std::string message)
    {
        CallResult r = failure(code, std::move(message));
        r.unanswered = true;
        return r;
    }
};

// How a caller follows a call: progress on any byte from the back-end
// (optional), then the result once. Both run on the event loop's thread.
struct CallObserver
{
    std::function<void()> progress;
    std::function<void(CallResult)> done;
};

// How long one call may take: no byte for `idle` ends it, and so does `deadline`.
// With `first_byte` set, the back-end's first byte may take that long instead;
// meanwhile the call reports progress every `keepalive` so the app's connection
// stays open, and a back-end that refuses with 429 or 503 is asked again after
// its Retry-After as long as that wait ends within the first-byte limit.
struct CallLimits
{
    std::chrono::milliseconds idle{25000};
    std::chrono::milliseconds first_byte{0};
    std::chrono::milliseconds keepalive{5000};
    Clock::time_point deadline = Clock::time_point::max();
};

// Ends a call in flight; its observer then reports the cancellation (499).
class CallHandle
{
public:
    virtual ~CallHandle() = default;
    virtual void cancel() = 0;
};

enum class ProbeState {
    Unchecked, // no free request to try (hosted vendors), or stopped early
    Reachable, // answered as that kind of back-end does
    Failed,
};

// What a start-up probe learnt about a back-end.
struct ProbeResult
{
    ProbeState state = ProbeState::Unchecked;
    Reason reason = Reason::None; // for Failed, when known
    std::string detail;           // for Failed: what came back and what to change, when no reason says it

    ProbeResult(ProbeState s = ProbeState::Unchecked, Reason r = Reason::None, std::string d = {})
        : state(s),
          reason(r),
          detail(std::move(d))
    {}
    static ProbeResult failed(Reason r, std::string detail = {}) { return {ProbeState::Failed, r, std::move(detail)}; }
    static const ProbeResult Unchecked, Reachable, Failed;
};
inline const ProbeResult ProbeResult::Unchecked{ProbeState::Unchecked};
inline const ProbeResult ProbeResult::Reachable{ProbeState::Reachable};
inline const ProbeResult ProbeResult::Failed{ProbeState::Failed};

} // namespace ondrel::gw
