#include "config/settings.h"

#include "store/redis_store.h"

#include "common/text.h"
#include "translate/vendor.h"
#include "transport/address_range.h"
#include "transport/url.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "ondrel_version.h"

namespace ondrel::gw {

std::optional<std::string> process_env(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::map<std::string, std::string>> read_env_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        const std::string_view trimmed = trim_ascii_space(line);
        const size_t eq = trimmed.find('=');
        if (trimmed.empty() || trimmed.front() == '#' || eq == std::string_view::npos || eq == 0)
            continue;
        const std::string name(trim_ascii_space(trimmed.substr(0, eq)));
        std::string_view value = trim_ascii_space(trimmed.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[name] = std::string(value);
    }
    return out;
}

std::string user_env_file()
{
    const auto config_home = process_env("XDG_CONFIG_HOME");
    if (config_home && !config_home->empty() && config_home->front() == '/')
        return *config_home + "/ondrel/gateway.env";
    const auto home = process_env("HOME");
    return (home ? *home : std::string()) + "/.config/ondrel/gateway.env";
}

namespace {

// What a setting's value goes into.
struct Target
{
    Config &config;
    double &time_scale;
};

struct Setting
{
    std::string flag; // for a secret: the flag naming its key file
    std::string env;
    const char *arg; // nullptr for a secret
    std::string help;
    // Takes a value; false with *why set when it is not usable.
    std::function<bool(Target &, const std::string &value, std::string *why)> apply;
};

bool whole_number_setting(const std::string &value, long min, long max, const char *unit, long *out, std::string *why)
{
    *out = parse_digits(value, max);
    if (*out < min) {
        *why = "must be a whole number of " + std::string(unit) + " from " + std::to_string(min) + " to "
            + std::to_string(max) + ", not \"" + value + "\"";
        return false;
    }
    return true;
}

// "llm (default), libretranslate, ... or youdao"
std::string vendor_names(bool mark_default)
{
    std::string out;
    const auto &all = vendors();
    for (size_t i = 0; i < all.size(); ++i) {
        if (i)
            out += i + 1 == all.size() ? " or " : ", ";
        out += all[i]->name;
        if (i == 0 && mark_default)
            out += " (default)";
    }
    return out;
}

bool apply_translators(Config &c, const std::string &value, std::string *why)
{
    // One vendor, or a fallback chain: "baidu,llm".
    std::vector<std::string> chain;
    std::string rest = ascii_lower(value) + ",";
    for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
        std::string name = rest.substr(0, comma);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!find_vendor(name)) {
            *why = "translator must be " + vendor_names(false) + " (or several, comma-separated), not \"" + value
                + "\"";
            return false;
        }
        for (const std::string &seen : chain)
            if (seen == name) {
                *why = "translator " + name + " appears twice in \"" + value + "\"";
                return false;
            }
        chain.push_back(name);
    }
    c.translators = std::move(chain);
    return true;
}

Setting vendor_row(const VendorSetting &s)
{
    std::string env = s.env;
    return {s.flag, env, s.arg, s.help, [env](Target &t, const std::string &value, std::string *) {
                t.config.vendor_settings[env] = value;
                return true;
            }};
}

// Ordinary settings: the flag takes the value itself. Ours first, then each
// vendor's, then the gateway's own limits.
const std::vector<Setting> &options()
{
    static const std::vector<Setting> rows = [] {
        std::vector<Setting> out{
            {"--listen", "ONDREL_GATEWAY_LISTEN", "HOST:PORT",
             "Address to listen on (default 127.0.0.1:8787; port 0 picks a free port). The bound port is printed on "
             "the first line of standard output. Addresses other than loopback need ONDREL_SERVICE_TOKEN.",
             [](Target &t, const std::string &value, std::string *why) {
                 std::string reason;
                 const auto hp = parse_host_port(value, &reason);
                 if (!hp) {
                     *why = "listen address \"" + value + "\" is not usable: " + reason;
                     return false;
                 }
                 t.config.listen_host = hp->host;
                 t.config.listen_port = hp->port;
                 return true;
             }},
            {"--llm-url", "ONDREL_LLM_URL", "URL",
             "OpenAI-compatible base URL including /v1 (default http://127.0.0.1:11434/v1, Ollama). \"off\" disables "
             "the chat back-end.",
             [](Target &t, const std::string &value, std::string *) {
                 const std::string v = ascii_lower(value);
                 t.config.llm_url = (v == "off" || v == "none") ? std::string() : value;
                 return true;
             }},
            {"--llm-model", "ONDREL_LLM_MODEL", "NAME", "Model name sent to the LLM back-end (default qwen2.5:7b).",
             [](Target &t, const std::string &value, std::string *) {
                 t.config.llm_model = value;
                 return true;
             }},
            {"--translator", "ONDREL_TRANSLATOR", "KIND",
             "Translation back-end: " + vendor_names(true)
                 + "; several, comma-separated (baidu,llm), form a fallback chain tried in order.",
             [](Target &t, const std::string &value, std::string *why) {
                 return apply_translators(t.config, value, why);
             }},
        };
        for (const Vendor *v : vendors())
            for (const VendorSetting &s : v->settings)
                if (s.form != SettingForm::Secret)
                    out.push_back(vendor_row(s));
        out.push_back({"--cache-mb", "ONDREL_CACHE_MB", "N",
                       "Memory for successful translations kept to answer the same text again without a back-end "
                       "call (default 64; 0 keeps none).",
                       [](Target &t, const std::string &value, std::string *why) {
                           long mb = 0;
                           if (!whole_number_setting(value, 0, 65536, "megabytes", &mb, why))
                               return false;
                           t.config.cache_bytes = static_cast<size_t>(mb) * 1024 * 1024;
                           return true;
                       }});
        out.push_back({"--cache-ttl", "ONDREL_CACHE_TTL", "SECONDS",
                       "How long a kept translation is used (default 86400, one day).",
                       [](Target &t, const std::string &value, std::string *why) {
                           long seconds = 0;
                           if (!whole_number_setting(value, 1, 31536000, "seconds", &seconds, why))
                               return false;
                           t.config.cache_ttl = std::chrono::seconds(seconds);
                           return true;
                       }});
        out.push_back({"--redis-url", "ONDREL_REDIS_URL", "URL",
                       "redis://[:PASSWORD@]HOST:PORT/DB: keep the translation cache and the users' counts in Redis, "
                       "shared by every instance behind a load balancer (the cache TTL applies; ONDREL_CACHE_MB "
                       "does not). While Redis is down, lookups miss, each instance counts limits on its own and "
                       "/healthz shows it failing. A password is better given in the "
                       "environment than as a flag, which every local user can read.",
                       [](Target &t, const std::string &value, std::string *why) {
                           if (!parse_redis_url(value, why))
                               return false;
                           t.config.redis_url = value;
                           return true;
                       }});
        out.push_back({"--max-content-chars", "ONDREL_MAX_CONTENT_CHARS", "N",
                       "Longest text /gcloud/translate accepts, in characters (default 10000); longer ones are "
                       "refused with 413 before any back-end call.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long chars = 0;
                           if (!whole_number_setting(value, 1, 1000000, "characters", &chars, why))
                               return false;
                           t.config.max_content_chars = static_cast<size_t>(chars);
                           return true;
                       }});
        out.push_back({"--max-question-chars", "ONDREL_MAX_QUESTION_CHARS", "N",
                       "Longest question /gcloud/gpt accepts, in characters (default 5000); longer ones are refused "
                       "with 413 before any back-end call.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long chars = 0;
                           if (!whole_number_setting(value, 1, 1000000, "characters", &chars, why))
                               return false;
                           t.config.max_question_chars = static_cast<size_t>(chars);
                           return true;
                       }});
        out.push_back({"--client-keys-file", "ONDREL_CLIENT_KEYS_FILE", "PATH",
                       "One key per line: a user name, sha256: with the SHA-256 of the token, and optionally "
                       "expires=YYYY-MM-DD (the key works through that UTC day), as --new-key writes it; a user "
                       "may have several keys. Each user sends their own token as the app's ONDREL_SERVICE_TOKEN; "
                       "an unknown token gets 401, an expired one 401 \"key expired\". Read again on SIGHUP. "
                       "ONDREL_SERVICE_TOKEN, when also set, stays valid.",
                       [](Target &t, const std::string &value, std::string *) {
                           t.config.client_keys_file = value;
                           return true;
                       }});
        out.push_back({"--glossary-file", "ONDREL_GLOSSARY_FILE", "PATH",
                       "A glossary: one \"source<TAB>rendering\" per line, Chinese then English (\"#\" comments "
                       "allowed), applied to translations into English as written and into Chinese reversed, by "
                       "the LLM back-end, DeepL and Azure. Read at start and again on SIGHUP.",
                       [](Target &t, const std::string &value, std::string *) {
                           t.config.glossary_file = value;
                           return true;
                       }});
        out.push_back({"--glossary-dir", "ONDREL_GLOSSARY_DIR", "DIR",
                       "Users' own glossaries: DIR/NAME.tsv for user NAME of the keys file, in the glossary's "
                       "form; a user's entries win over the team's. Read at start and again on SIGHUP.",
                       [](Target &t, const std::string &value, std::string *) {
                           t.config.glossary_dir = value;
                           return true;
                       }});
        out.push_back({"--user-rpm", "ONDREL_USER_RPM", "N",
                       "Requests per minute each user may make (the shared token counts as one user); more get "
                       "429 without a back-end call (default 0: no limit).",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 0, 1000000, "requests", &n, why))
                               return false;
                           t.config.user_rpm = static_cast<unsigned>(n);
                           return true;
                       }});
        out.push_back({"--user-daily-chars", "ONDREL_USER_DAILY_CHARS", "N",
                       "Characters of content each user may send per day (UTC), translations and improvements "
                       "together; more get 429 without a back-end call (default 0: no limit).",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 0, 1000000000000L, "characters", &n, why))
                               return false;
                           t.config.user_daily_chars = static_cast<uint64_t>(n);
                           return true;
                       }});
        out.push_back({"--drain-seconds", "ONDREL_DRAIN_SECONDS", "N",
                       "On SIGTERM /healthz answers 503 \"draining\" at once, the gateway stops taking "
                       "connections, closes idle ones, answers with \"Connection: close\" and lets calls under way "
                       "finish for up to N seconds (default 120) before it exits; a second SIGTERM, or SIGINT, stops "
                       "at once.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long seconds = 0;
                           if (!whole_number_setting(value, 0, 86400, "seconds", &seconds, why))
                               return false;
                           t.config.timing.drain = std::chrono::seconds(seconds);
                           return true;
                       }});
        out.push_back({"--max-connections", "ONDREL_MAX_CONNECTIONS", "N",
                       "Client connections open at once (default 1024); more are closed at once.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 1, 1000000, "connections", &n, why))
                               return false;
                           t.config.max_connections = static_cast<unsigned>(n);
                           return true;
                       }});
        out.push_back({"--max-connections-per-client", "ONDREL_MAX_CONNECTIONS_PER_CLIENT", "N",
                       "Connections one address may hold open (default 512; 0: no cap, e.g. behind a load balancer "
                       "whose address every connection has). With ONDREL_TRUSTED_PROXIES, the clients those proxies "
                       "name may each have this many requests under way.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 0, 1000000, "connections", &n, why))
                               return false;
                           t.config.max_connections_per_client = static_cast<unsigned>(n);
                           return true;
                       }});
        out.push_back({"--trusted-proxies", "ONDREL_TRUSTED_PROXIES", "LIST",
                       "Addresses or networks (10.0.0.5,192.168.0.0/16) of load balancers in front: their "
                       "connections are not capped per address, and the client they add to X-Forwarded-For (its "
                       "right-most entry over all its lines; Forwarded only without one) is capped instead. Those "
                       "headers from anyone else are ignored.",
                       [](Target &t, const std::string &value, std::string *why) {
                           if (!parse_address_ranges(value, why))
                               return false;
                           t.config.trusted_proxies = value;
                           return true;
                       }});
        out.push_back({"--time-scale", "ONDREL_TIME_SCALE", "F",
                       "Multiplies every time limit of the gateway by F (0 < F <= 1), for tests that play minutes of "
                       "generation in seconds. Leave unset in use.",
                       [](Target &t, const std::string &value, std::string *why) {
                           char *end = nullptr;
                           const double f = std::strtod(value.c_str(), &end);
                           if (end == value.c_str() || *end != '\0' || !(f > 0.0 && f <= 1.0)) {
                               *why = "must be a number above 0 and at most 1, not \"" + value + "\"";
                               return false;
                           }
                           t.time_scale = f;
                           return true;
                       }});
        out.push_back({"--llm-parallel", "ONDREL_LLM_PARALLEL", "N",
                       "Pieces of one long translation through the LLM back-end sent at once (default 4; 1 sends "
                       "them one after another).",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 1, 64, "calls", &n, why))
                               return false;
                           t.config.llm_parallel = static_cast<unsigned>(n);
                           return true;
                       }});
        out.push_back({"--llm-terms-first", "ONDREL_LLM_TERMS_FIRST", "0|1",
                       "Before a long translation through the LLM back-end goes out in pieces, ask the model once "
                       "for the renderings of the text's names and terms, so every piece uses the same ones "
                       "(default 1; 0 saves that call, and pieces may then render a name differently).",
                       [](Target &t, const std::string &value, std::string *why) {
                           if (value != "0" && value != "1") {
                               *why = "must be 0 or 1, not \"" + value + "\"";
                               return false;
                           }
                           t.config.llm_terms_first = value == "1";
                           return true;
                       }});
        out.push_back({"--llm-max-calls", "ONDREL_LLM_MAX_CALLS", "N",
                       "Pieces of long translations sent to the LLM back-end at once by the whole gateway, for all "
                       "users together (default 16). Waiting pieces take turns by user: a freed call goes to the "
                       "user with the fewest running.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long n = 0;
                           if (!whole_number_setting(value, 1, 1024, "calls", &n, why))
                               return false;
                           t.config.llm_max_calls = static_cast<unsigned>(n);
                           return true;
                       }});
        out.push_back({"--first-byte-seconds", "ONDREL_FIRST_BYTE_SECONDS", "N",
                       "How long the LLM back-end may take to send its first byte (default 120): a model being "
                       "loaded, or every slot busy. The app's connection is kept alive meanwhile.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long seconds = 0;
                           if (!whole_number_setting(value, 1, 3600, "seconds", &seconds, why))
                               return false;
                           t.config.timing.first_byte = std::chrono::seconds(seconds);
                           return true;
                       }});
        out.push_back({"--max-call-seconds", "ONDREL_MAX_CALL_SECONDS", "N",
                       "Longest a chat or LLM translation call may run while the model keeps writing (default 600). A "
                       "model that, once it began, writes nothing for 25 s (translation) or 55 s (chat) is given up "
                       "on whatever this says.",
                       [](Target &t, const std::string &value, std::string *why) {
                           long seconds = 0;
                           if (!whole_number_setting(value, 1, 86400, "seconds", &seconds, why))
                               return false;
                           t.config.timing.call_cap = std::chrono::seconds(seconds);
                           return true;
                       }});
        return out;
    }();
    return rows;
}

// Secrets: only from the environment or from a file named by the flag.
const std::vector<Setting> &secrets()
{
    static const std::vector<Setting> rows = [] {
        std::vector<Setting> out{
            {"--llm-api-key-file", "ONDREL_LLM_API_KEY", nullptr,
             "API key for the LLM back-end (sent as Bearer token).",
             [](Target &t, const std::string &value, std::string *) {
                 t.config.llm_api_key = value;
                 return true;
             }},
        };
        for (const Vendor *v : vendors())
            for (const VendorSetting &s : v->settings)
                if (s.form == SettingForm::Secret)
                    out.push_back(vendor_row(s));
        out.push_back({"--service-token-file", "ONDREL_SERVICE_TOKEN", nullptr,
                       "Token clients must send as \"Authorization: Bearer <token>\"; required for non-loopback "
                       "addresses.",
                       [](Target &t, const std::string &value, std::string *) {
                           t.config.service_token = value;
                           return true;
                       }});
        return out;
    }();
    return rows;
}

bool read_secret_file(const std::string &path, std::string *out, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read key file " + path;
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string value = buf.str();
    while (!value.empty() && is_ascii_space(value.back()))
        value.pop_back();
    size_t start = 0;
    while (start < value.size() && is_ascii_space(value[start]))
        ++start;
    value.erase(0, start);
    if (value.empty()) {
        *why = "key file " + path + " is empty";
        return false;
    }
    if (value.find('\n') != std::string::npos) {
        *why = "key file " + path + " holds more than one line";
        return false;
    }
    *out = std::move(value);
    return true;
}

// "--flag=value" or "--flag value"; returns false when the flag needs a value and has none.
bool take_value(const std::vector<std::string> &args, size_t &i, const std::string &flag, std::string *value)
{
    const std::string &a = args[i];
    if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        *value = a.substr(flag.size() + 1);
        return true;
    }
    if (i + 1 >= args.size())
        return false;
    *value = args[++i];
    return true;
}

bool matches_flag(const std::string &arg, const std::string &flag)
{
    return arg == flag
        || (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=');
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env)
{
    CommandLine out;
    Target target{out.config, out.time_scale};
    auto fail = [&out](std::string message) {
        out.action = CommandLine::Action::Error;
        out.message = std::move(message);
        return out;
    };
    std::string why;

    // Environment first; empty values count as unset.
    for (const Setting &o : options()) {
        const auto v = env(o.env.c_str());
        if (v && !v->empty() && !o.apply(target, *v, &why))
            return fail(o.env + ": " + why);
    }
    for (const Setting &o : secrets()) {
        const auto v = env(o.env.c_str());
        if (v && !v->empty())
            o.apply(target, *v, &why);
    }

    // Then flags, which win over the environment.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (a == "--version") {
            out.action = CommandLine::Action::Version;
            return out;
        }
        if (a == "--check") { // with every other setting as given
            out.action = CommandLine::Action::Check;
            continue;
        }
        if (matches_flag(a, "--new-key")) {
            if (!take_value(args, i, "--new-key", &out.new_key_name))
                return fail("--new-key needs a user name");
            out.action = CommandLine::Action::NewKey;
            continue;
        }
        if (matches_flag(a, "--key-expires")) {
            if (!take_value(args, i, "--key-expires", &out.key_expires))
                return fail("--key-expires needs a date, YYYY-MM-DD");
            continue;
        }
        if (matches_flag(a, "--revoke-key")) {
            if (!take_value(args, i, "--revoke-key", &out.revoke_key))
                return fail("--revoke-key needs a key id");
            out.action = CommandLine::Action::RevokeKey;
            continue;
        }
        bool handled = false;
        for (const Setting &o : options()) {
            if (!matches_flag(a, o.flag))
                continue;
            std::string value;
            if (!take_value(args, i, o.flag, &value))
                return fail(o.flag + " needs a value");
            if (!o.apply(target, value, &why))
                return fail(o.flag + ": " + why);
            handled = true;
            break;
        }
        for (const Setting &o : secrets()) {
            if (handled)
                break;
            const std::string bare = o.flag.substr(0, o.flag.size() - std::string("-file").size());
            if (matches_flag(a, bare))
                // Never echo the value: it is a secret that was typed in the wrong place.
                return fail(bare + " is not accepted (command lines are visible to other users); set " + o.env
                            + " or use " + o.flag + " PATH");
            if (!matches_flag(a, o.flag))
                continue;
            std::string path, value;
            if (!take_value(args, i, o.flag, &path))
                return fail(o.flag + " needs a path");
            if (!read_secret_file(path, &value, &why))
                return fail(o.flag + ": " + why);
            o.apply(target, value, &why);
            handled = true;
        }
        if (!handled && a.rfind("-", 0) != 0)
            // Not a flag at all: most likely a key pasted in the wrong place.
            return fail("unexpected argument (not shown: it may be a secret; flags start with --, see --help)");
        if (!handled) {
            // Only the flag's name: whatever followed "=" might be a secret.
            const std::string name = a.substr(0, a.find('='));
            return fail("unknown argument " + name + " (see --help)");
        }
    }
    if (out.action == CommandLine::Action::NewKey && out.config.client_keys_file.empty())
        return fail("--new-key needs --client-keys-file PATH (or ONDREL_CLIENT_KEYS_FILE)");
    if (out.action == CommandLine::Action::RevokeKey && out.config.client_keys_file.empty())
        return fail("--revoke-key needs --client-keys-file PATH (or ONDREL_CLIENT_KEYS_FILE)");
    if (!out.key_expires.empty() && out.action != CommandLine::Action::NewKey)
        return fail("--key-expires goes with --new-key");
    if (!out.new_key_name.empty() && !out.revoke_key.empty())
        return fail("--new-key and --revoke-key are two runs");
    if (out.time_scale != 1.0)
        scale(out.config.timing, out.time_scale);
    return out;
}

std::string version_text()
{
    return std::string("ondrel-gateway ") + ONDREL_VERSION;
}

namespace {

// Wraps at word boundaries to fit an 80-column terminal.
std::string wrap(const std::string &text, const std::string &indent, size_t width = 79)
{
    std::string out, line = indent;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
        }
        if (line.size() > indent.size())
            line += ' ';
        line += word;
    }
    return out + line + "\n";
}

} // namespace

std::string help_text()
{
    std::ostringstream h;
    h << "Usage: ondrel-gateway [OPTIONS]\n"
         "\n"
         "HTTP gateway between the Ondrel app and a chat / translation back-end.\n"
         "Every setting is an environment variable; the flag of the same meaning wins.\n"
         "\n";
    auto row = [&h](const Setting &o) {
        const std::string left = "  " + o.flag + (o.arg ? std::string(" ") + o.arg : std::string(" PATH"));
        h << left << "\n      env " << o.env << (o.arg ? "" : " (or read from PATH)") << "\n" << wrap(o.help, "      ");
    };
    for (const Setting &o : options())
        row(o);
    h << "\nSecrets are read from the environment or from a file, never from a flag value:\n";
    for (const Setting &o : secrets())
        row(o);
    h << "\n"
         "  -h, --help      Show this text.\n"
         "  --check         Check every configured back-end once and print one line\n"
         "                  per engine: what works, or what to change. Exit status 0\n"
         "                  when all work, 1 otherwise. Never prints a key. The chat\n"
         "                  model and each hosted vendor get one tiny real request.\n"
         "  --new-key NAME  Add a key for user NAME to the keys file\n"
         "                  (--client-keys-file); the user's other keys stay. Prints\n"
         "                  the key's id on a line \"key id: ID\", then its new random\n"
         "                  token, once, as the last line; the file keeps only its\n"
         "                  SHA-256. Then reload the gateway (SIGHUP).\n"
         "  --key-expires YYYY-MM-DD\n"
         "                  With --new-key: the key works through that UTC day,\n"
         "                  then gets 401 \"key expired\".\n"
         "  --revoke-key ID Remove the key with this id from the keys file; exit\n"
         "                  status 1, the file unchanged, when there is none. Then\n"
         "                  reload the gateway (SIGHUP).\n"
         "  --version       Print the version.\n"
         "\n"
         "Endpoints: POST /gcloud/translate, POST /gcloud/gpt, GET /healthz,\n"
         "GET /metrics, GET /usage (the caller's own counts and limits). One log\n"
         "line per request goes to standard error; texts and tokens are never\n"
         "logged (a key is named by its id). Examples for Ollama, llama.cpp,\n"
         "DeepSeek, LibreTranslate, DeepL, Google, Azure, Baidu, Tencent and Youdao:\n"
         "/usr/share/doc/ondrel/gateway/README.md (gateway/README.md in the source).\n";
    return h.str();
}

} // namespace ondrel::gw
