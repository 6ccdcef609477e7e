#pragma once
// Run-time configuration: environment variables, the matching command-line
// flags, and the internal knobs (deadlines, pool size) that tests shorten.

#include "log.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

enum class TranslatorKind { Llm, LibreTranslate, DeepL };

const char *translator_name(TranslatorKind kind);

struct Timing {
    // Bounds the TCP (and TLS) set-up of each upstream attempt.
    std::chrono::milliseconds connect_timeout{10000};
    // Whole-request budgets, kept below the app's own waits (30 s and 60 s)
    // so the app always gets an answer with a code rather than a time-out.
    std::chrono::milliseconds translate_deadline{25000};
    std::chrono::milliseconds chat_deadline{55000};
    // Pause before the single retry when the upstream gave no Retry-After.
    std::chrono::milliseconds retry_pause{500};
    // Time-outs for the app's side of the connection.
    std::chrono::seconds client_read_timeout{10};
    std::chrono::seconds client_write_timeout{10};
    // Start-up reachability probe: kept short, it only informs the log.
    std::chrono::milliseconds probe_timeout{3000};
};

inline constexpr const char *kDefaultLlmUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char *kDefaultLlmModel = "qwen2.5:7b";
inline constexpr const char *kDefaultListen = "127.0.0.1:8787";

struct Config {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8787; // 0: pick a free port (tests, scripts)

    std::string llm_url = kDefaultLlmUrl; // empty: chat back-end switched off
    std::string llm_model = kDefaultLlmModel;
    std::string llm_api_key;

    TranslatorKind translator = TranslatorKind::Llm;
    std::string libretranslate_url;
    std::string libretranslate_api_key;
    std::string deepl_api_key;
    std::string deepl_url; // empty: api.deepl.com or api-free.deepl.com by key

    std::string service_token; // empty: no client token required

    Timing timing;
    // Each open connection from a client holds one worker while it lives, and a
    // chat call can hold one for most of a minute; /healthz must still get one.
    size_t worker_threads = 128;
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

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Config config;
    std::string message; // for Error: what is wrong (never a secret value)
};

using EnvLookup = std::function<std::optional<std::string>(const char *name)>;

// Reads the environment first, then lets flags override it. Secrets come only
// from the environment or from key files; a flag carrying a secret is refused.
CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env);

// The process environment, for parse_command_line.
std::optional<std::string> process_env(const char *name);

std::string help_text();
std::string version_text();

} // namespace ondrel::gw
