#pragma once
// Run-time configuration: environment variables, the matching command-line
// flags, and the internal knobs (deadlines, pool size) that tests shorten.

#include "log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

enum class TranslatorKind { Llm, LibreTranslate, DeepL, Google, Azure, Baidu, Tencent, Youdao };

const char *translator_name(TranslatorKind kind);

struct Timing
{
    // Bounds the TCP (and TLS) set-up of each upstream attempt.
    std::chrono::milliseconds connect_timeout{10000};
    // No byte from the back-end for this long ends a call with 504. Kept below
    // the app's own waits (30 s and 60 s, each restarted by any byte) so the app
    // always gets an answer with a code rather than a time-out.
    std::chrono::milliseconds translate_idle{25000};
    std::chrono::milliseconds chat_idle{55000};
    // Dedicated translation engines (LibreTranslate, DeepL) answer in seconds:
    // their whole call has this budget.
    std::chrono::milliseconds engine_deadline{25000};
    // Longest a streamed call may run, however steadily the back-end writes.
    std::chrono::milliseconds call_cap{600000};
    // An answer not ready by then goes out as a streamed 200 whose body starts
    // with white space (one space per keep-alive tick while the back-end makes
    // progress) and ends with the usual JSON object.
    std::chrono::milliseconds commit_after{5000};
    std::chrono::milliseconds keepalive_interval{5000};
    // Pause before the single retry when the upstream gave no Retry-After.
    std::chrono::milliseconds retry_pause{500};
    // The app's side of the connection: idle time-out while reading or writing,
    // and deadlines for a whole request head and a whole body, which a client
    // sending a byte at a time cannot stretch.
    std::chrono::seconds client_timeout{10};
    std::chrono::milliseconds head_deadline{10000};
    std::chrono::milliseconds body_deadline{30000};
    // A translator in a chain that failed this many times in a row without
    // answering is skipped for the cool-down.
    unsigned breaker_failures = 3;
    std::chrono::milliseconds breaker_cooldown{30000};
    // Start-up reachability probe: kept short, it only informs the log.
    std::chrono::milliseconds probe_timeout{3000};
};

inline constexpr const char *kDefaultLlmUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char *kDefaultLlmModel = "qwen2.5:7b";
inline constexpr const char *kDefaultListen = "127.0.0.1:8787";

struct Config
{
    std::string listen_host = "127.0.0.1";
    int listen_port = 8787; // 0: pick a free port (tests, scripts)

    std::string llm_url = kDefaultLlmUrl; // empty: chat back-end switched off
    std::string llm_model = kDefaultLlmModel;
    std::string llm_api_key;

    TranslatorKind translator = TranslatorKind::Llm; // the first of the chain
    // ONDREL_TRANSLATOR=baidu,llm: engines tried in this order; empty: just `translator`.
    std::vector<TranslatorKind> translator_chain;
    std::vector<TranslatorKind> translators() const
    {
        return translator_chain.empty() ? std::vector<TranslatorKind>{translator} : translator_chain;
    }
    std::string libretranslate_url;
    std::string libretranslate_api_key;
    std::string deepl_api_key;
    std::string deepl_url; // empty: api.deepl.com or api-free.deepl.com by key

    // Hosted engines; an empty URL means the vendor's own host.
    std::string google_api_key, google_url;
    std::string azure_key, azure_region, azure_url;
    std::string baidu_appid, baidu_secret, baidu_url;
    std::string tencent_secret_id, tencent_secret_key, tencent_region, tencent_url; // empty region: ap-beijing
    std::string youdao_app_key, youdao_app_secret, youdao_url;
    // Salt and clock for signed requests; empty: random salt, system clock.
    std::function<std::string()> signing_salt;
    std::function<int64_t()> signing_time;
    // Monotonic clock for the circuit breaker; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;

    std::string service_token; // empty: no client token required

    // Successful translations kept in memory (0: none kept), and for how long.
    size_t cache_bytes = size_t{64} * 1024 * 1024;
    std::chrono::seconds cache_ttl{86400};

    Timing timing;
    // Open client connections at once, in all and from one address; more are
    // refused at once. Per address leaves room for a few hundred long calls
    // from one machine (all local programs share 127.0.0.1).
    unsigned max_connections = 1024;
    unsigned max_connections_per_client = 512;
    size_t max_body_bytes = 1024 * 1024;
    size_t max_upstream_reply_bytes = 8 * 1024 * 1024;
    bool startup_check = true;
    LogSink log_sink; // empty: stderr

    // Every secret, for scrubbing text that leaves the process.
    std::vector<std::string> secrets() const;
};

// Checks values that would make the service unsafe or unusable. Returns an
// empty string when fine, otherwise one line saying what to change.
std::string validate(const Config &config);

struct CommandLine
{
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Config config;
    std::string message;     // for Error: what is wrong (never a secret value)
    double time_scale = 1.0; // already applied to config.timing
};

// Multiplies every time limit by factor (tests play minutes in seconds).
void scale(Timing &timing, double factor);

using EnvLookup = std::function<std::optional<std::string>(const char *name)>;

// Reads the environment first, then lets flags override it. Secrets come only
// from the environment or from key files; a flag carrying a secret is refused.
CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env);

// The process environment, for parse_command_line.
std::optional<std::string> process_env(const char *name);

std::string help_text();
std::string version_text();

} // namespace ondrel::gw
