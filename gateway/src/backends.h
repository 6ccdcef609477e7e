#pragma once
// The back-ends behind the two endpoints: an OpenAI-compatible chat model
// (streamed), and translation through that model, LibreTranslate or DeepL.
// Calls run on the engine; each reports progress and then its result.

#include "config.h"
#include "engine_status.h"
#include "upstream.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::gw {

// What an endpoint answers: code 200 with text, or an error code with a short
// English reason. `upstream` lists the back-end's HTTP status per attempt for
// the request log (0: no reply).
struct BackendResult
{
    int code = 200;
    std::string text;
    std::string message;
    std::vector<int> upstream;
    bool truncated = false; // the model hit its token limit; text is partial
    // No answer of the back-end's own: unreachable, or a server error. With a
    // 429 or a 503 (not configured) it lets a fallback chain try the next engine.
    bool unanswered = false;
    std::string engine; // the translator that answered, for the log line

    static BackendResult failure(int code, std::string message, std::vector<int> upstream = {})
    {
        BackendResult r;
        r.code = code;
        r.message = std::move(message);
        r.upstream = std::move(upstream);
        return r;
    }
    // The engine's own trouble reported inside a 200 (its time-out, a system
    // error): no answer to this text, so a chain may try the next engine.
    static BackendResult server_failure(int code, std::string message)
    {
        BackendResult r = failure(code, std::move(message));
        r.unanswered = true;
        return r;
    }
};

// How a caller follows a back-end call: progress on any byte from the
// back-end (optional), then the result once. Both run on the engine thread.
struct CallObserver
{
    std::function<void()> progress;
    std::function<void(BackendResult)> done;
};

// Turns a failed exchange or a non-2xx reply into the code the app gets:
// 429 for the upstream's rate limit, 504 for time-outs, 502 for the rest.
// Returns false (and leaves `out` alone) for a 2xx reply, which the caller parses.
bool map_upstream_failure(const UpstreamResult &r, const Upstream &up, const std::vector<std::string> &secrets,
                          BackendResult *out);

// The reason a back-end gave in its error body (OpenAI envelope, {"error":"..."},
// {"message":"..."}, {"detail":"..."}), made safe for a log line or reply.
std::string upstream_message(const std::string &body, const std::string &content_type,
                             const std::vector<std::string> &secrets);

// The instruction the model gets for a translation; target is "zh-cn" or "en".
std::string translation_instruction(const std::string &target);

// Reads choices[0].message.content of a Chat Completions reply. Reasoning
// (reasoning_content, <think> blocks) is dropped; a reply cut at the token limit
// keeps its partial text; no usable text is a 502.
BackendResult parse_chat_reply(const std::string &body, const std::vector<std::string> &secrets);

class ChatBackend
{
public:
    ChatBackend(std::shared_ptr<Upstream> upstream, std::string model, std::string api_key,
                std::vector<std::string> secrets);

    // `system` may be empty. One streamed chat completion; no byte from the
    // back-end for `limits.idle` ends it with 504.
    std::shared_ptr<CallHandle> complete(const std::string &system, const std::string &user, CallLimits limits,
                                         CallObserver observer);
    ProbeResult probe(const Log &log, Clock::time_point deadline);

private:
    std::vector<std::string> headers() const;

    std::shared_ptr<Upstream> upstream_;
    std::string model_;
    std::string api_key_;
    std::vector<std::string> secrets_;
};

class Translator
{
public:
    virtual ~Translator() = default;
    virtual std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                                  CallObserver observer) = 0;
    // Logs what it found; Unchecked when there is nothing to try for free.
    virtual ProbeResult probe(const Log &log, Clock::time_point deadline) = 0;
};

class LlmTranslator : public Translator
{
public:
    LlmTranslator(std::shared_ptr<ChatBackend> chat, const Timing &timing) : chat_(std::move(chat)), timing_(timing) {}
    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override;
    ProbeResult probe(const Log &, Clock::time_point) override
    {
        return ProbeResult::Unchecked;
    } // the chat probe covers it

private:
    std::shared_ptr<ChatBackend> chat_;
    Timing timing_;
};

// Dedicated engines answer in seconds: one JSON request, one JSON reply, within
// the engine deadline.
class LibreTranslator : public Translator
{
public:
    LibreTranslator(std::shared_ptr<Upstream> upstream, std::string api_key, std::vector<std::string> secrets,
                    const Timing &timing);
    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override;
    ProbeResult probe(const Log &log, Clock::time_point deadline) override;

private:
    std::shared_ptr<Upstream> upstream_;
    std::string api_key_;
    std::vector<std::string> secrets_;
    Timing timing_;
};

class DeeplTranslator : public Translator
{
public:
    DeeplTranslator(std::shared_ptr<Upstream> upstream, std::string api_key, std::vector<std::string> secrets,
                    const Timing &timing);
    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override;
    ProbeResult probe(const Log &log, Clock::time_point deadline) override;

private:
    std::vector<std::string> headers() const;

    std::shared_ptr<Upstream> upstream_;
    std::string api_key_;
    std::vector<std::string> secrets_;
    Timing timing_;
};

// Language codes each back-end expects for the app's "zh-cn" / "en".
std::string libretranslate_target(const std::string &target);
std::string deepl_target(const std::string &target);
// DeepL serves free-plan keys (ending in ":fx") from a host of its own.
std::string deepl_default_url(const std::string &api_key);

} // namespace ondrel::gw
