#pragma once
// Run-time configuration: what the settings (environment variables and the
// matching flags) set, and the internal knobs (deadlines) that tests shorten.

#include "common/log.h"
#include "common/timing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ondrel::gw {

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
    // A translation through the chat model longer than one piece goes in pieces:
    // at most llm_parallel calls at once for one request, and llm_max_calls
    // piece calls at once in the whole gateway.
    unsigned llm_parallel = 4;
    unsigned llm_max_calls = 16;
    size_t llm_piece_chars = 600;
    // Before a text goes in pieces, one call asks the model for the
    // renderings of its names and terms; every piece is told them.
    bool llm_terms_first = true;

    // How names and terms must be rendered (glossary/glossary.h); empty:
    // none. The directory holds users' own, NAME.tsv each.
    std::string glossary_file;
    std::string glossary_dir;

    // Vendor names (ONDREL_TRANSLATOR=baidu,llm), tried in this order.
    std::vector<std::string> translators{"llm"};
    // Every vendor's own settings, by variable name (ONDREL_BAIDU_APPID); the
    // vendor's file declares which there are.
    std::map<std::string, std::string> vendor_settings;
    const std::string &vendor_setting(const std::string &env) const;
    // Salt and clock for signed requests; empty: random salt, system clock.
    std::function<std::string()> signing_salt;
    std::function<int64_t()> signing_time;
    // Monotonic clock for the circuit breaker; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;

    std::string service_token; // empty: no client token required
    // One line per user: name and the SHA-256 of their token; read again on
    // SIGHUP. Empty: only service_token is known.
    std::string client_keys_file;
    // Per user (the shared token counts as one user); 0: no limit.
    unsigned user_rpm = 0;
    uint64_t user_daily_chars = 0;
    // Wall clock for the users' minute and day windows; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> wall_clock;

    // Successful translations kept in memory (0: none kept), and for how long.
    size_t cache_bytes = size_t{64} * 1024 * 1024;
    std::chrono::seconds cache_ttl{86400};

    // redis://[:PASSWORD@]HOST:PORT/DB: the translation cache shared by every
    // instance. Empty: kept in process.
    std::string redis_url;

    Timing timing;
    // Open client connections at once, in all and from one address; more are
    // refused at once. Per address leaves room for a few hundred long calls
    // from one machine (all local programs share 127.0.0.1).
    unsigned max_connections = 1024;
    unsigned max_connections_per_client = 512; // 0: no cap
    // Addresses and networks ("10.0.0.1, 192.168.0.0/16") of proxies whose
    // X-Forwarded-For / Forwarded name the client; their own connections are
    // not capped per address, the clients' requests at once are.
    std::string trusted_proxies;
    size_t max_body_bytes = 1024 * 1024;
    // Longest text the app may send, in characters: each character costs
    // back-end calls (billed ones with hosted vendors). The app itself stops at
    // 5,000 for a translation and 2,000 plus its prompt for an improvement.
    size_t max_content_chars = 10000;
    size_t max_question_chars = 5000;
    size_t max_backend_reply_bytes = 8 * 1024 * 1024;
    bool startup_check = true;
    LogSink log_sink; // empty: stderr

    // Every secret, for scrubbing text that leaves the process.
    std::vector<std::string> secrets() const;
};

// Checks values that would make the service unsafe or unusable. Returns an
// empty string when fine, otherwise one line saying what to change.
std::string validate(const Config &config);

// A request rate setting's value ("1", "0.5"), or -1 when it is not one.
double request_rate(const std::string &value);

// Multiplies every time limit by factor (tests play minutes in seconds).
void scale(Timing &timing, double factor);

} // namespace ondrel::gw
