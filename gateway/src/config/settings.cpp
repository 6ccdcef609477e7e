/*
 * Turns environment variables, command-line flags and key files into one CommandLine, and prints
 * the help from the same rows that do the parsing. Two tables, built once on first use, hold a row
 * per setting, and each row carries a function that checks a value and writes it through Target
 * into the Config or the time scale. parse_command_line runs the environment through the rows
 * first and the arguments second, so a later write simply replaces an earlier one. Checks that
 * span several flags, and the scaling of the time limits, wait until all arguments are read.
 * Defaults shown to users are read back from a default-made Config, or from the vendor's entry, so
 * they follow the code.
 */
#include "config/settings.h"

#include "config/setting_rows.h"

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

// Keeps unset and set-but-empty apart: the first gives nullopt, the second an empty string. The
// text is copied because the buffer getenv points into can change when the environment is
// modified.
std::optional<std::string> process_env(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Reads NAME=VALUE lines into a map. nullopt means the file could not be opened, while a file
// without a usable line gives an empty map, so a caller can tell the two apart. Lines that do not
// fit the form are passed over without an error.
std::optional<std::map<std::string, std::string>> read_env_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
        // A view into line, which the next getline overwrites; name and value are therefore copied
        // into strings before they are stored.
        const std::string_view trimmed = trim_ascii_space(line);
        const size_t eq = trimmed.find('=');
        // The empty test has to come before front(). A line starting with "=" has no name and is
        // skipped too. A "#" counts as a comment only at the start of the line, so in NAME=a#b the
        // value is a#b.
        if (trimmed.empty() || trimmed.front() == '#' || eq == std::string_view::npos || eq == 0)
            continue;
        const std::string name(trim_ascii_space(trimmed.substr(0, eq)));
        std::string_view value = trim_ascii_space(trimmed.substr(eq + 1));
        // Takes off one matching pair of quotes, so NAME = "a b" gives a b, and spaces inside the
        // quotes survive the trimming above. The size test keeps a value that is a single quote
        // character from being taken for both ends of a pair. Escapes are not interpreted.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Assignment rather than insert: when a name appears twice, the later line wins.
        out[name] = std::string(value);
    }
    return out;
}

// Builds the path without looking whether the file exists. XDG_CONFIG_HOME counts only when it is
// an absolute path, as the XDG base directory rules ask; an empty or relative one falls back to
// .config under HOME.
std::string user_env_file()
{
    const auto config_home = process_env("XDG_CONFIG_HOME");
    if (config_home && !config_home->empty() && config_home->front() == '/')
        return *config_home + "/ondrel/gateway.env";
    const auto home = process_env("HOME");
    return (home ? *home : std::string()) + "/.config/ondrel/gateway.env";
}

namespace {

// Checks only the lower bound itself and hands max to parse_digits. Refusing text that is no
// number, or one that is too large, therefore rests on parse_digits returning something below min,
// which for rows with min 0 means a negative number. *out is written even when the answer is
// false, so callers must look at the result first.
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

// What the gateway ships with.
const Config &shipped()
{
    // Made on the first call and shared from then on. The rows read their defaults here, so
    // changing an initial value in Config changes the help text along with the behaviour.
    static const Config config;
    return config;
}

// Where a whole-number setting's value goes, and what Config{} holds there,
// in the setting's unit.
struct NumberField
{
    // Receives the number in the unit the user typed and converts it to whatever the Config field
    // holds.
    std::function<void(Config &, long)> set;
    // The same conversion backwards, since it is printed as the default: a field holding 67108864
    // bytes would appear as 64 for a setting in MiB.
    long as_shipped;
};

// For fields that hold the number in the unit the user types. The member pointer is captured
// rather than an address, so the setter works on whichever Config it is given later. The cast to T
// does not check the range, so a row's max has to fit the field's type.
template <class T>
NumberField count(T Config::*member)
{
    return {[member](Config &c, long n) { c.*member = static_cast<T>(n); }, static_cast<long>(shipped().*member)};
}

// The field holds bytes while the user writes MiB. Reading the default back divides and drops any
// remainder, so a shipped size that is not a whole number of MiB would be shown rounded down.
NumberField mebibytes(size_t Config::*member)
{
    constexpr size_t kMiB = 1024 * 1024;
    // The cast comes before the product so that it is computed in size_t: the largest --cache-mb,
    // 65536, gives 68719476736 bytes, which does not fit in 32 bits.
    return {[member](Config &c, long n) { c.*member = static_cast<size_t>(n) * kMiB; },
            static_cast<long>(shipped().*member / kMiB)};
}

// For durations directly in Config that are kept in whole seconds, so nothing is converted. The
// type of the member pointer chooses between this overload and the next.
NumberField seconds(std::chrono::seconds Config::*member)
{
    return {[member](Config &c, long n) { c.*member = std::chrono::seconds(n); },
            static_cast<long>((shipped().*member).count())};
}

// For the limits inside Config::timing, which are kept in milliseconds: 30 typed by the user is
// stored as 30000 ms. The default is cut to whole seconds on the way back, so 1500 ms would show
// as 1. What is stored here is still unscaled; parse_command_line applies the time scale
// afterwards.
NumberField seconds(std::chrono::milliseconds Timing::*member)
{
    return {[member](Config &c, long n) { c.timing.*member = std::chrono::seconds(n); },
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(shipped().timing.*member).count())};
}

// A setting taking a whole number of `unit` from min to max.
Setting whole_number(const char *flag, const char *env, std::string help, long min, long max, const char *unit,
                     NumberField field)
{
    // The function keeps copies of min, max and set, but of unit only the pointer. As the rows
    // live in static tables, unit must be a string literal or something else that lives as long.
    Setting s{flag, env, "N", std::move(help),
              [min, max, unit, set = std::move(field.set)](Target &t, const std::string &value, std::string *why) {
                  // The number goes into a local first and reaches the Config only after the range
                  // check, so a refused value leaves the field as it was.
                  long n = 0;
                  if (!whole_number_setting(value, min, max, unit, &n, why))
                      return false;
                  set(t.config, n);
                  return true;
              }};
    // The bounds and the default are kept as text because filled() puts them into the help in
    // place of {default}, {min} and {max}.
    s.default_value = std::to_string(field.as_shipped);
    s.min = std::to_string(min);
    s.max = std::to_string(max);
    return s;
}

// A setting whose value goes into a text field of Config as it stands.
Setting text(const char *flag, const char *env, const char *arg, std::string help, std::string Config::*field)
{
    // Accepts any text, the empty one included, and so has no use for the why argument.
    // parse_command_line relies on this for secrets, where it does not look at the result. A
    // setting that needs its value checked must bring its own function, as --redis-url does.
    return {flag, env, arg, std::move(help), [field](Target &t, const std::string &value, std::string *) {
                t.config.*field = value;
                return true;
            }};
}

// "llm (default), libretranslate, ... or youdao"
std::string vendor_names(bool mark_default)
{
    // A vendor is marked as the default only when the shipped list is exactly that one name; if
    // Config shipped a chain of several, no name would be marked.
    const std::vector<std::string> &defaults = shipped().translators;
    std::string out;
    const auto &all = vendors();
    for (size_t i = 0; i < all.size(); ++i) {
        // Puts " or " before the last name and ", " before the others: three names read "a, b or
        // c", two read "a or b".
        if (i)
            out += i + 1 == all.size() ? " or " : ", ";
        out += all[i]->name;
        if (mark_default && defaults == std::vector<std::string>{all[i]->name})
            out += " (default)";
    }
    return out;
}

// Collects the names in a local chain and moves it into the Config at the end, so a value with one
// bad name changes nothing. The order typed is kept, as it is the order of the fallback.
bool apply_translators(Config &c, const std::string &value, std::string *why)
{
    // One vendor, or a fallback chain: "baidu,llm".
    std::vector<std::string> chain;
    // The added comma lets the loop treat the last name like the rest: "Baidu, llm" becomes
    // "baidu, llm," and is taken off piece by piece up to each comma. Lower-casing here makes the
    // names case-insensitive for both the lookup and the duplicate test.
    std::string rest = ascii_lower(value) + ",";
    for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
        std::string name = rest.substr(0, comma);
        // A piece made of blanks alone finds nothing, and erase with npos then clears it. On the
        // next line npos + 1 wraps to 0, which is a valid position in the now empty string.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!find_vendor(name)) {
            *why = "translator must be " + vendor_names(false) + " (or several, comma-separated), not \"" + value
                + "\"";
            return false;
        }
        // The names are already lower-case and trimmed, so "LLM, llm" counts as a repeat.
        for (const std::string &seen : chain)
            if (seen == name) {
                *why = "translator " + name + " appears twice in \"" + value + "\"";
                return false;
            }
        chain.push_back(name);
    }
    // Replaces the whole list instead of adding to it, so a --translator flag discards the chain
    // set by the environment.
    c.translators = std::move(chain);
    return true;
}

std::string decimal(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Makes a table row from a vendor's own description of a setting. The value goes into
// Config::vendor_settings under the variable's name rather than into a field, so a vendor can gain
// a setting without a new Config member. Nothing is checked at this point: the row accepts any
// text.
Setting vendor_row(const Vendor &v, const VendorSetting &s)
{
    // An owned copy for the function to capture by value, as the row outlives this call.
    std::string env = s.env;
    Setting row{s.flag, env, s.arg, s.help, [env](Target &t, const std::string &value, std::string *) {
                    t.config.vendor_settings[env] = value;
                    return true;
                }};
    // Only the address is kept, so the entries vendors() hands out must stay in place as long as
    // the static tables do.
    row.vendor = &v;
    // The null tests come first, because a std::string must not be compared with or assigned from
    // a null pointer. With env being a std::string, the comparison is of characters and not of
    // addresses.
    if (v.url_setting && env == v.url_setting && v.default_url)
        row.default_value = v.default_url;
    if (v.rate_setting && env == v.rate_setting)
        row.default_value = decimal(v.default_rate);
    // Left empty when the vendor gives none. The topic is not set here either, so vendor rows keep
    // Topic::Translation from the struct's initial value.
    if (s.note)
        row.note = s.note;
    if (s.example)
        row.example = s.example;
    return row;
}

} // namespace

// Works on a copy, so the rows keep their placeholders. With default_value "64", "(default
// {default}; 0 keeps none)" becomes "(default 64; 0 keeps none)". A field that is empty simply
// makes its placeholder vanish.
std::string filled(const std::string &text, const Setting &s)
{
    std::string out = text;
    // The names are replaced in this order, each over the whole text. After a replacement the
    // search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (const auto &[name, value] : {std::pair<std::string, const std::string &>{"{default}", s.default_value},
                                      {"{min}", s.min},
                                      {"{max}", s.max}})
        for (size_t at = 0; (at = out.find(name, at)) != std::string::npos; at += value.size())
            out.replace(at, name.size(), value);
    return out;
}

// Ours first, then each vendor's, then the gateway's own limits.
const std::vector<Setting> &options()
{
    // A lambda called on the spot fills the vector, so the table can be const and later calls
    // return the same rows. Initialisation of a local static happens once even when several
    // threads arrive together.
    static const std::vector<Setting> rows = [] {
        const Config &ships = shipped();
        std::vector<Setting> out;
        out.push_back(
            Setting{"--listen", "ONDREL_GATEWAY_LISTEN", "HOST:PORT",
                    "Address to listen on (default {default}; port 0 picks a free port). The bound port is printed on "
                    "the first line of standard output. Addresses other than loopback need ONDREL_SERVICE_TOKEN.",
                    [](Target &t, const std::string &value, std::string *why) {
                        // The parser's reason goes into a local so that the message can quote the
                        // whole value in front of it.
                        std::string reason;
                        const auto hp = parse_host_port(value, &reason);
                        if (!hp) {
                            *why = "listen address \"" + value + "\" is not usable: " + reason;
                            return false;
                        }
                        // Both parts are written only after the address parsed, so a refused one
                        // never leaves a new host with an old port.
                        t.config.listen_host = hp->host;
                        t.config.listen_port = hp->port;
                        return true;
                    }}
                .by_default(ships.listen_host + ":" + std::to_string(ships.listen_port))
                .listed(Topic::Listening,
                        "Address to listen on; port 0 picks a free one. Anything but loopback needs "
                        "ONDREL_SERVICE_TOKEN. The app looks at http://127.0.0.1:8787 unless told otherwise (see "
                        "\"man ondrel\")."));
        out.push_back(
            Setting{"--llm-url", "ONDREL_LLM_URL", "URL",
                    "OpenAI-compatible base URL including /v1 (default {default}, Ollama). \"off\" disables the chat "
                    "back-end.",
                    [](Target &t, const std::string &value, std::string *) {
                        // An empty llm_url is how the Config says that chat is off.
                        // parse_command_line skips empty environment values, so from there the
                        // word "off" or "none" is needed to get this state. Only the comparison
                        // uses the lower-case copy; the URL itself is stored as typed, because the
                        // case of a path can matter.
                        const std::string v = ascii_lower(value);
                        t.config.llm_url = (v == "off" || v == "none") ? std::string() : value;
                        return true;
                    }}
                .by_default(ships.llm_url)
                .listed(Topic::Chat,
                        "OpenAI-compatible base URL INCLUDING /v1; requests go to URL/chat/completions. \"off\" "
                        "switches chat off. Examples: http://127.0.0.1:8080/v1 (llama.cpp), "
                        "https://api.deepseek.com/v1, https://dashscope.aliyuncs.com/compatible-mode/v1 (Qwen)."));
        out.push_back(
            text("--llm-model", "ONDREL_LLM_MODEL", "NAME", "Model name sent to the LLM back-end (default {default}).",
                 &Config::llm_model)
                .by_default(ships.llm_model)
                .listed(Topic::Chat, "Model name sent with every chat request (Ollama: as \"ollama list\" shows it)."));
        // The default is taken from front(), so Config must ship at least one translator.
        out.push_back(Setting{"--translator", "ONDREL_TRANSLATOR", "KIND",
                              "Translation back-end: " + vendor_names(true)
                                  + "; several, comma-separated (baidu,llm), form a fallback chain tried in order.",
                              [](Target &t, const std::string &value, std::string *why) {
                                  return apply_translators(t.config, value, why);
                              }}
                          .by_default(ships.translators.front())
                          .listed(Topic::Translation,
                                  vendor_names(false)
                                      + "; several, comma-separated (baidu,llm), form a fallback chain tried in "
                                        "order."));
        // Walks the vendors in their own order and takes the settings that are not secrets. The
        // loop in secrets() takes the remaining ones, so a vendor's setting ends up in exactly one
        // of the two tables.
        for (const Vendor *v : vendors())
            for (const VendorSetting &s : v->settings)
                if (s.form != SettingForm::Secret)
                    out.push_back(vendor_row(*v, s));
        out.push_back(whole_number("--cache-mb", "ONDREL_CACHE_MB",
                                   "Memory for successful translations kept to answer the same text again without a "
                                   "back-end call (default {default}; 0 keeps none).",
                                   0, 65536, "megabytes", mebibytes(&Config::cache_bytes))
                          .listed(Topic::Limits, "MiB kept for successful translations (0 keeps none)."));
        // Built in a variable because whole_number fixes the argument's name as "N" and it has to
        // be changed before the row is stored. listed() can be called only on an rvalue, hence the
        // std::move below.
        Setting ttl = whole_number("--cache-ttl", "ONDREL_CACHE_TTL",
                                   "How long a kept translation is used (default {default}, one day).", 1, 31536000,
                                   "seconds", seconds(&Config::cache_ttl));
        ttl.arg = "SECONDS";
        out.push_back(std::move(ttl).listed(Topic::Limits, "Seconds a kept translation is used."));
        out.push_back(
            Setting{"--redis-url", "ONDREL_REDIS_URL", "URL",
                    "redis://[:PASSWORD@]HOST:PORT/DB: keep the translation cache and the users' counts in Redis, "
                    "shared by every instance behind a load balancer (the cache TTL applies; ONDREL_CACHE_MB does "
                    "not). While Redis is down, lookups miss, each instance counts limits on its own and /healthz "
                    "shows it failing. A password is better given in the environment than as a flag, which every "
                    "local user can read.",
                    [](Target &t, const std::string &value, std::string *why) {
                        // Parsed only to refuse a bad URL at the start, with the parser's own
                        // reason; the text is what gets stored. The row has no default, so the
                        // setting stays as Config has it unless it is given.
                        if (!parse_redis_url(value, why))
                            return false;
                        t.config.redis_url = value;
                        return true;
                    }}
                .listed(Topic::Users,
                        "Redis shared by every instance behind a load balancer: the translation cache (with "
                        "ONDREL_CACHE_TTL) and the users' counts. redis://[:PASSWORD@]HOST:PORT/DB; the password is a "
                        "secret: keep this file readable by the service only. Unset: both stay in each process.",
                        "redis://127.0.0.1:6379/0")
                .in_man(R"(\fBredis://\fR[\fB:\fIPASSWORD\fB@\fR]\fIHOST\fB:\fIPORT\fB/\fIDB\fR:
keep the translation cache and the users' counts in Redis, shared by every instance behind a
load balancer. While Redis is down, lookups miss, each instance counts limits on its own,
/healthz shows
.B shared_store
as failing, and the gateway reconnects by itself. The password is never logged; give it in
the environment rather than as a flag, which every local user can read.)"));
        out.push_back(whole_number("--max-content-chars", "ONDREL_MAX_CONTENT_CHARS",
                                   "Longest text /gcloud/translate accepts, in characters (default {default}); longer "
                                   "ones are refused with 413 before any back-end call.",
                                   1, 1000000, "characters", count(&Config::max_content_chars))
                          .listed(Topic::Limits,
                                  "Longest text a translation may carry, in characters; longer ones "
                                  "are refused before any back-end call (the app sends at most 5000)."));
        out.push_back(whole_number("--max-question-chars", "ONDREL_MAX_QUESTION_CHARS",
                                   "Longest question /gcloud/gpt accepts, in characters (default {default}); longer "
                                   "ones are refused with 413 before any back-end call.",
                                   1, 1000000, "characters", count(&Config::max_question_chars))
                          .listed(Topic::Limits,
                                  "Longest question an improvement may carry, in characters; longer ones are refused "
                                  "before any back-end call (the app sends at most 2000 plus its prompt)."));
        // Only the path is recorded; the file is not opened during parsing. The two key commands,
        // --new-key and --revoke-key, need this setting, which parse_command_line checks at its
        // end.
        out.push_back(
            text("--client-keys-file", "ONDREL_CLIENT_KEYS_FILE", "PATH",
                 "One key per line: a user name, sha256: with the SHA-256 of the token, and optionally "
                 "expires=YYYY-MM-DD (the key works through that UTC day), as --new-key writes it; a user may have "
                 "several keys. Each user sends their own token as the app's ONDREL_SERVICE_TOKEN; an unknown token "
                 "gets 401, an expired one 401 \"key expired\". Read again on SIGHUP. ONDREL_SERVICE_TOKEN, when "
                 "also set, stays valid.",
                 &Config::client_keys_file)
                .listed(Topic::Users,
                        "One user per line, NAME sha256:HEX; add users with ondrel-gateway --new-key "
                        "NAME --client-keys-file PATH and reload with SIGHUP.")
                .in_man(R"(One key per line: a user name, sha256: with the SHA-256 of the token, and optionally
.BI expires= YYYY-MM-DD\fR,
as
.B \-\-new\-key
writes it; a user may have several keys. A key with an expiry works through that UTC day and
is then answered 401 "key expired", naming no user. A key is named by its id, the first 8 hex
digits of its hash (more when another key starts the same way), in the log and /metrics. An
unknown token is answered 401. Read again on SIGHUP; a malformed file (also a date that does
not read) stops the start with the file and line, and is refused (the old keys stay) on SIGHUP.)"));
        out.push_back(
            text("--glossary-file", "ONDREL_GLOSSARY_FILE", "PATH",
                 "A glossary: one \"source<TAB>rendering\" per line, Chinese then English (\"#\" comments allowed), "
                 "applied to translations into English as written and into Chinese reversed, by the LLM back-end, "
                 "DeepL and Azure. Read at start and again on SIGHUP.",
                 &Config::glossary_file)
                .listed(Topic::Glossary,
                        "How names and terms must be rendered: one \"Chinese<TAB>English\" per line, \"#\" comments; "
                        "applied by the LLM back-end, DeepL and Azure (into Chinese reversed). Reloaded on SIGHUP. "
                        "For example /home/you/.config/ondrel/glossary.tsv; a file that cannot be read stops the "
                        "start.")
                .in_man(R"(A glossary: one
.I source<TAB>rendering
per line, Chinese then English, with
.B #
comments; applied to translations into English as written and into Chinese reversed, by the
chat model, DeepL and Azure; not by the other vendors. At most 20,000 entries and 2 MiB. A bad
line stops the start (exit status 2, file:line); read again on SIGHUP, where a bad file is
refused and the old glossary stays.)"));
        out.push_back(text("--glossary-dir", "ONDREL_GLOSSARY_DIR", "DIR",
                           "Users' own glossaries: DIR/NAME.tsv for user NAME of the keys file, in the glossary's "
                           "form; a user's entries win over the team's. Read at start and again on SIGHUP.",
                           &Config::glossary_dir)
                          .listed(Topic::Glossary,
                                  "Users' own glossaries (DIR/NAME.tsv for user NAME of the keys file); theirs win."));
        out.push_back(whole_number("--user-rpm", "ONDREL_USER_RPM",
                                   "Requests per minute each user may make (the shared token counts as one user); "
                                   "more get 429 without a back-end call (default {default}: no limit).",
                                   0, 1000000, "requests", count(&Config::user_rpm))
                          .listed(Topic::Users, "Requests per minute each user may make (0: no limit)."));
        // The upper bound is 10 to the 12th, beyond 32 bits, so this row relies on long having 64
        // bits, as it has on 64-bit Linux.
        out.push_back(whole_number("--user-daily-chars", "ONDREL_USER_DAILY_CHARS",
                                   "Characters of content each user may send per day (UTC), translations and "
                                   "improvements together; more get 429 without a back-end call (default {default}: "
                                   "no limit).",
                                   0, 1000000000000L, "characters", count(&Config::user_daily_chars))
                          .listed(Topic::Users,
                                  "Characters of content each user may send per UTC day (0: no "
                                  "limit)."));
        out.push_back(
            whole_number("--drain-seconds", "ONDREL_DRAIN_SECONDS",
                         "On SIGTERM /healthz answers 503 \"draining\" at once, the gateway stops taking "
                         "connections, closes idle ones, answers with \"Connection: close\" and lets calls under way "
                         "finish for up to N seconds (default {default}) before it exits; a second SIGTERM, or "
                         "SIGINT, stops at once.",
                         0, 86400, "seconds", seconds(&Timing::drain))
                .listed(Topic::Users,
                        "On SIGTERM (/healthz 503 \"draining\", no new connections, idle ones closed), "
                        "seconds the calls under way may take to finish.")
                .in_man(R"(On SIGTERM, how long calls under way may take to finish (default {default}).
From the SIGTERM on,
.B /healthz
answers 503 with
.B \(dqstate\(dq: \(dqdraining\(dq
(a load balancer's health check takes the gateway out), new connections are refused,
idle kept-alive ones are closed, and every reply says
.BR "Connection: close" .
A second SIGTERM, or SIGINT, stops at once.)"));
        out.push_back(whole_number("--max-connections", "ONDREL_MAX_CONNECTIONS",
                                   "Client connections open at once (default {default}); more are closed at once.", 1,
                                   1000000, "connections", count(&Config::max_connections))
                          .listed(Topic::Users, "Client connections open at once, in all.")
                          .in_man("Client connections open at once (default {default}); lowered to fit the "
                                  "file-descriptor\nlimit, two descriptors per connection."));
        out.push_back(
            whole_number("--max-connections-per-client", "ONDREL_MAX_CONNECTIONS_PER_CLIENT",
                         "Connections one address may hold open (default {default}; 0: no cap, e.g. behind a load "
                         "balancer whose address every connection has). With ONDREL_TRUSTED_PROXIES, the clients "
                         "those proxies name may each have this many requests under way.",
                         0, 1000000, "connections", count(&Config::max_connections_per_client))
                .listed(Topic::Users, "Connections one address may hold open (0: no per-address cap)."));
        out.push_back(Setting{
            "--trusted-proxies", "ONDREL_TRUSTED_PROXIES", "LIST",
            "Addresses or networks (10.0.0.5,192.168.0.0/16) of load balancers in front: their connections "
            "are not capped per address, and the client they add to X-Forwarded-For (its right-most entry "
            "over all its lines; Forwarded only without one) is capped instead. Those headers from anyone "
            "else are ignored.",
            [](Target &t, const std::string &value, std::string *why) {
                // As with the Redis URL, parsing here is a check and the list is kept as text, so
                // a typing mistake stops the start.
                if (!parse_address_ranges(value, why))
                    return false;
                t.config.trusted_proxies = value;
                return true;
            }}.listed(Topic::Users, "Load balancers whose X-Forwarded-For / Forwarded names the client."));
        // The factor is not part of Config: it goes through Target into CommandLine::time_scale,
        // and its default is read from a default-made CommandLine for the same reason.
        out.push_back(
            Setting{"--time-scale", "ONDREL_TIME_SCALE", "F",
                    "Multiplies every time limit of the gateway by F (0 < F <= 1), for tests that play minutes of "
                    "generation in seconds. Leave unset in use.",
                    [](Target &t, const std::string &value, std::string *why) {
                        char *end = nullptr;
                        const double f = std::strtod(value.c_str(), &end);
                        // The first test catches text with no number in it, the second anything
                        // left behind the number, as in "0.5x". The range is written as a negated
                        // "inside" test because strtod also accepts "nan", for which every
                        // comparison is false; f <= 0.0 || f > 1.0 would let it through.
                        if (end == value.c_str() || *end != '\0' || !(f > 0.0 && f <= 1.0)) {
                            *why = "must be a number above 0 and at most 1, not \"" + value + "\"";
                            return false;
                        }
                        t.time_scale = f;
                        return true;
                    }}
                .by_default(decimal(CommandLine{}.time_scale))
                .listed(Topic::Tests, "Multiplies every time limit by this factor (0 < F <= 1). Leave unset."));
        out.push_back(whole_number("--llm-parallel", "ONDREL_LLM_PARALLEL",
                                   "Pieces of one long translation through the LLM back-end sent at once (default "
                                   "{default}; 1 sends them one after another).",
                                   1, 64, "calls", count(&Config::llm_parallel))
                          .listed(Topic::Limits,
                                  "Long translations through the chat model go in paragraph pieces: "
                                  "how many at once for one request."));
        out.push_back(Setting{
            "--llm-terms-first", "ONDREL_LLM_TERMS_FIRST", "0|1",
            "Before a long translation through the LLM back-end goes out in pieces, ask the model once for "
            "the renderings of the text's names and terms, so every piece uses the same ones (default "
            "{default}; 0 saves that call, and pieces may then render a name differently).",
            [](Target &t, const std::string &value, std::string *why) {
                // Exactly these two spellings are taken; "true" or "yes" is an error rather than
                // being read as 0.
                if (value != "0" && value != "1") {
                    *why = "must be 0 or 1, not \"" + value + "\"";
                    return false;
                }
                t.config.llm_terms_first = value == "1";
                return true;
            }}.by_default(ships.llm_terms_first ? "1" : "0")
                          .listed(Topic::Limits,
                                  "Before a long text goes in pieces, ask the model once for its names and "
                                  "terms, so every piece renders them one way (0: save that call)."));
        out.push_back(whole_number("--llm-max-calls", "ONDREL_LLM_MAX_CALLS",
                                   "Pieces of long translations sent to the LLM back-end at once by the whole "
                                   "gateway, for all users together (default {default}). Waiting pieces take turns "
                                   "by user: a freed call goes to the user with the fewest running.",
                                   1, 1024, "calls", count(&Config::llm_max_calls))
                          .listed(Topic::Limits,
                                  "Pieces at once for the whole gateway, shared by turns: a freed call "
                                  "goes to the waiting user with the fewest calls running."));
        // This limit and --max-call-seconds land in Config::timing, so the time scale shortens
        // them as it does --drain-seconds.
        out.push_back(whole_number("--first-byte-seconds", "ONDREL_FIRST_BYTE_SECONDS",
                                   "How long the LLM back-end may take to send its first byte (default {default}): a "
                                   "model being loaded, or every slot busy. The app's connection is kept alive "
                                   "meanwhile.",
                                   1, 3600, "seconds", seconds(&Timing::first_byte))
                          .listed(Topic::Limits,
                                  "How long the chat model may take to send its first byte (a model "
                                  "being loaded, every slot busy); the app is kept alive meanwhile "
                                  "({min}-{max} s)."));
        out.push_back(whole_number("--max-call-seconds", "ONDREL_MAX_CALL_SECONDS",
                                   "Longest a chat or LLM translation call may run while the model keeps writing "
                                   "(default {default}). A model that, once it began, writes nothing for 25 s "
                                   "(translation) or 55 s (chat) is given up on whatever this says.",
                                   1, 86400, "seconds", seconds(&Timing::call_cap))
                          .listed(Topic::Limits,
                                  "Longest a chat or LLM translation call may run while the model "
                                  "keeps writing ({min}-{max} s)."));
        return out;
    }();
    return rows;
}

// Only from the environment or from a file named by the flag.
const std::vector<Setting> &secrets()
{
    // Each flag in this table must end in "-file". parse_command_line cuts that ending off to
    // recognise the name of the secret itself, and this holds for the vendors' rows as well.
    static const std::vector<Setting> rows = [] {
        std::vector<Setting> out;
        // The nullptr where other rows name their argument marks a secret: help_text then prints
        // PATH and says that the value can be read from there.
        out.push_back(text("--llm-api-key-file", "ONDREL_LLM_API_KEY", nullptr,
                           "API key for the LLM back-end (sent as Bearer token).", &Config::llm_api_key)
                          .listed(Topic::Chat,
                                  "API key, sent as \"Authorization: Bearer <key>\"; leave unset for "
                                  "local servers."));
        for (const Vendor *v : vendors())
            for (const VendorSetting &s : v->settings)
                if (s.form == SettingForm::Secret)
                    out.push_back(vendor_row(*v, s));
        out.push_back(text("--service-token-file", "ONDREL_SERVICE_TOKEN", nullptr,
                           "Token clients must send as \"Authorization: Bearer <token>\"; required for non-loopback "
                           "addresses.",
                           &Config::service_token)
                          .listed(Topic::Listening,
                                  "Token every client must send as \"Authorization: Bearer "
                                  "<token>\" (the app sends its own ONDREL_SERVICE_TOKEN)."));
        return out;
    }();
    return rows;
}

namespace {

// Reads a key from a file holding one line, with blanks around it allowed: "abc" followed by a
// newline gives "abc". *out is written only on success, and the messages name the path but not
// what the file holds.
bool read_secret_file(const std::string &path, std::string *out, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read key file " + path;
        return false;
    }
    std::ostringstream buf;
    // Inserting an empty file sets the fail bit of buf. That does no harm, as str() is then empty
    // and the test further down reports it.
    buf << in.rdbuf();
    std::string value = buf.str();
    // Editors and echo end a file with a newline; left in place it would become part of the key
    // and of any header built from it.
    while (!value.empty() && is_ascii_space(value.back()))
        value.pop_back();
    size_t start = 0;
    while (start < value.size() && is_ascii_space(value[start]))
        ++start;
    value.erase(0, start);
    // Tested after trimming, so a file of blanks and newlines also counts as empty.
    if (value.empty()) {
        *why = "key file " + path + " is empty";
        return false;
    }
    // The outer newlines are gone by now, so one that is left stands between two pieces of text.
    // Refusing it catches a path to some other kind of file, such as a list of keys.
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
    // Expects that matches_flag has already accepted args[i] for this flag; it does not check the
    // name again in the two-argument form.
    const std::string &a = args[i];
    // "--flag=" counts as having a value, the empty one, and the function returns true for it.
    // Everything after the first "=" belongs to the value, so a URL with "=" in its query stays
    // whole.
    if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        *value = a.substr(flag.size() + 1);
        return true;
    }
    // The following argument is taken whatever it looks like, even if it starts with "--". The
    // caller's index i is advanced over it, so the main loop does not read the value as a flag.
    if (i + 1 >= args.size())
        return false;
    *value = args[++i];
    return true;
}

// The name must be followed by the end or by "=". Without that, --max-connections would also match
// --max-connections-per-client, which stands later in the table. The size test comes first so that
// the index behind the name is inside the string.
bool matches_flag(const std::string &arg, const std::string &flag)
{
    return arg == flag
        || (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=');
}

} // namespace

// Fills a CommandLine and stops at the first mistake, which comes back as Action::Error with a
// message. The environment is reached only through env, so a caller can supply values from another
// source, such as a map.
CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env)
{
    CommandLine out;
    // Holds references into out, so every row writes straight into the result. out must stay where
    // it is until the last apply call has run.
    Target target{out.config, out.time_scale};
    // Returns a copy of out as filled so far. Its action becomes Error whatever an earlier flag
    // had set, so callers should look at the action before using any of the settings.
    auto fail = [&out](std::string message) {
        out.action = CommandLine::Action::Error;
        out.message = std::move(message);
        return out;
    };
    std::string why;

    // Environment first; empty values count as unset.
    for (const Setting &o : options()) {
        // The message starts with the variable's name and not the flag's, so the user knows where
        // to look. A bad value ends the parse here, even if a flag would have replaced it.
        const auto v = env(o.env.c_str());
        if (v && !v->empty() && !o.apply(target, *v, &why))
            return fail(o.env + ": " + why);
    }
    // The result of apply is not looked at, since the rows in secrets() come from text() and
    // vendor_row(), which accept any value. A secret whose row can refuse a value would need the
    // check that options() gets above.
    for (const Setting &o : secrets()) {
        const auto v = env(o.env.c_str());
        if (v && !v->empty())
            o.apply(target, *v, &why);
    }

    // Then flags, which win over the environment.
    for (size_t i = 1; i < args.size(); ++i) {
        // The loop starts at 1 because args[0] is the program's name. a refers to the argument
        // itself, so it still names the flag after take_value has moved i on to the value.
        const std::string &a = args[i];
        // Help and version return at once: arguments before them have been checked, those after
        // them are not read.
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
        // Flags with a value go through matches_flag to allow the "=" form. The plain ones above
        // are compared whole, so "--check=1" ends up as an unknown argument.
        if (matches_flag(a, "--new-key")) {
            if (!take_value(args, i, "--new-key", &out.new_key_name))
                return fail("--new-key needs a user name");
            out.action = CommandLine::Action::NewKey;
            continue;
        }
        if (matches_flag(a, "--key-expires")) {
            // Only stored here. That it goes with --new-key is checked after the loop, because the
            // two may come in either order.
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
        // Tells the secrets loop and the final error cases below that the argument has already
        // been used by an ordinary setting.
        bool handled = false;
        for (const Setting &o : options()) {
            if (!matches_flag(a, o.flag))
                continue;
            std::string value;
            if (!take_value(args, i, o.flag, &value))
                return fail(o.flag + " needs a value");
            // A flag given twice is applied twice and the last one wins, in the same way that
            // flags replace the environment.
            if (!o.apply(target, value, &why))
                return fail(o.flag + ": " + why);
            handled = true;
            break;
        }
        // The test at the top of the loop ends it both when an option took the argument and after
        // a secret did.
        for (const Setting &o : secrets()) {
            if (handled)
                break;
            // "--llm-api-key-file" gives "--llm-api-key", so a user who tries to pass the key
            // itself gets told what to use instead. The real flag is not caught by this test, as
            // the character after the shorter name is "-" and not "=".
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
            // A key file that cannot be used is an error even when the environment already holds
            // the same secret, so the parse does not quietly go on with the other key.
            if (!read_secret_file(path, &value, &why))
                return fail(o.flag + ": " + why);
            // The same row function as for the environment, so the key from the file replaces one
            // found there.
            o.apply(target, value, &why);
            handled = true;
        }
        // rfind with position 0 looks only at the start of the string, so this asks whether the
        // argument begins with "-".
        if (!handled && a.rfind("-", 0) != 0)
            // Not a flag at all: most likely a key pasted in the wrong place.
            return fail("unexpected argument (not shown: it may be a secret; flags start with --, see --help)");
        // Without an "=" find gives npos, and substr then keeps the whole argument.
        if (!handled) {
            // Only the flag's name: whatever followed "=" might be a secret.
            const std::string name = a.substr(0, a.find('='));
            return fail("unknown argument " + name + " (see --help)");
        }
    }
    // Checked after the loop because the path may come from the environment or from a flag that
    // stands after --new-key.
    if (out.action == CommandLine::Action::NewKey && out.config.client_keys_file.empty())
        return fail("--new-key needs --client-keys-file PATH (or ONDREL_CLIENT_KEYS_FILE)");
    if (out.action == CommandLine::Action::RevokeKey && out.config.client_keys_file.empty())
        return fail("--revoke-key needs --client-keys-file PATH (or ONDREL_CLIENT_KEYS_FILE)");
    if (!out.key_expires.empty() && out.action != CommandLine::Action::NewKey)
        return fail("--key-expires goes with --new-key");
    // The two names are compared here and not the action, because the action remembers only the
    // flag that came last.
    if (!out.new_key_name.empty() && !out.revoke_key.empty())
        return fail("--new-key and --revoke-key are two runs");
    // Scaling waits until every limit has its final value. With "--time-scale 0.1 --drain-seconds
    // 30" the factor is read first but still applies to the 30 seconds; scaling inside the row
    // would miss limits set after it.
    if (out.time_scale != 1.0)
        scale(out.config.timing, out.time_scale);
    return out;
}

// The program's name and the ONDREL_VERSION macro on one line, without a newline at the end.
std::string version_text()
{
    return std::string("ondrel-gateway ") + ONDREL_VERSION;
}

namespace {

// Wraps at word boundaries to fit an 80-column terminal.
std::string wrap(const std::string &text, const std::string &indent, size_t width = 79)
{
    // Splits at any white space, so line breaks and double spaces in the text are lost. line
    // starts out as the indent, and a length above the indent's is how the loop knows that it
    // already holds a word.
    std::string out, line = indent;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // The 1 is the space before the word: at width 79 a line of 73 characters still takes a
        // word of 5, while one of 6 starts a new line. The first half of the test keeps a word
        // longer than the width from leaving an empty line before it; such a word is not split.
        if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
        }
        if (line.size() > indent.size())
            line += ' ';
        line += word;
    }
    // The last line is still in line and is added here, so the result ends in a newline; an empty
    // text gives just the indent and that newline.
    return out + line + "\n";
}

} // namespace

// Puts the help together from three parts: the options table, the secrets table and a fixed text.
// A new row in either table therefore shows up without a change here.
std::string help_text()
{
    std::ostringstream h;
    h << "Usage: ondrel-gateway [OPTIONS]\n"
         "\n"
         "HTTP gateway between the Ondrel app and a chat / translation back-end.\n"
         "Every setting is an environment variable; the flag of the same meaning wins.\n"
         "\n";
    // A row without arg is a secret, so its flag is shown with PATH. The placeholders are filled
    // before wrapping, because a long default would otherwise push a finished line past the width.
    auto row = [&h](const Setting &o) {
        const std::string left = "  " + o.flag + (o.arg ? std::string(" ") + o.arg : std::string(" PATH"));
        h << left << "\n      env " << o.env << (o.arg ? "" : " (or read from PATH)") << "\n"
          << wrap(filled(o.help, o), "      ");
    };
    for (const Setting &o : options())
        row(o);
    h << "\nSecrets are read from the environment or from a file, never from a flag value:\n";
    for (const Setting &o : secrets())
        row(o);
    // These flags are handled directly in parse_command_line and have no row in the tables, so a
    // change there must be repeated here by hand. This text does not go through wrap(), so its
    // line breaks are set by hand as well.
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
