/*
 * Builds the gateway's settings from environment variables and command-line flags, checks them,
 * and produces the help text. parse_command_line walks the tables kOptions and kSecrets for both
 * sources, and a row's variable name picks the field, through apply_setting or secret_slot, so a
 * flag and its variable end in the same place. Flags run second and overwrite what the environment
 * set; the time scale is applied last. validate is a separate step that parse_command_line does
 * not call, and it judges the finished Config as a whole.
 */
#include "config.h"

#include "url.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "ondrel_version.h"

namespace ondrel::gw {

// These names are also what ONDREL_TRANSLATOR accepts: apply_setting compares its lower-cased
// input with each of them, so a capital letter here would make a name impossible to match. The
// switch has no default, which lets a compiler warn about an enumerator added without a name.
const char *translator_name(TranslatorKind kind)
{
    switch (kind) {
    case TranslatorKind::Llm: return "llm";
    case TranslatorKind::LibreTranslate: return "libretranslate";
    case TranslatorKind::DeepL: return "deepl";
    case TranslatorKind::Google: return "google";
    case TranslatorKind::Azure: return "azure";
    case TranslatorKind::Baidu: return "baidu";
    case TranslatorKind::Tencent: return "tencent";
    case TranslatorKind::Youdao: return "youdao";
    }
    return "?";
}

// Returns copies of the credentials that are set, account identifiers such as the Baidu APP ID
// included. Empty ones are left out, so code that searches a text for them gets no empty pattern.
// validate runs its line-break check over this list, so a credential added to Config needs an
// entry here to be covered.
std::vector<std::string> Config::secrets() const
{
    std::vector<std::string> out;
    for (const std::string *s :
         {&llm_api_key, &libretranslate_api_key, &deepl_api_key, &google_api_key, &azure_key, &baidu_appid,
          &baidu_secret, &tencent_secret_id, &tencent_secret_key, &youdao_app_key, &youdao_app_secret, &service_token})
        if (!s->empty())
            out.push_back(*s);
    return out;
}

// Returns the first problem found as a message for the operator, or an empty string when there is
// none. The text in why comes from parse_url and is used only after that call has failed.
std::string validate(const Config &config)
{
    std::string why;
    // Port 0 passes, since it asks for a free port.
    if (config.listen_port < 0 || config.listen_port > 65535)
        return "listen port out of range";
    if (!is_loopback_host(config.listen_host) && config.service_token.empty())
        return "refusing to listen on " + bracket_host(config.listen_host) + ":" + std::to_string(config.listen_port)
            + " (reachable from other machines) without a client token: set ONDREL_SERVICE_TOKEN"
              " (or --service-token-file), or listen on 127.0.0.1";
    // The cast matters where char is signed: the byte 0xC3 would be negative there and count as a
    // control character. As unsigned it is 195, above 0x20, and is accepted.
    for (char c : config.service_token) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return "ONDREL_SERVICE_TOKEN must not contain spaces or control characters";
    }
    // An empty URL is how "off" is stored, so both LLM checks are skipped then and an empty model
    // name is no error.
    if (!config.llm_url.empty() && !parse_url(config.llm_url, &why))
        return "ONDREL_LLM_URL is not usable: " + why;
    if (!config.llm_url.empty() && config.llm_model.empty())
        return "ONDREL_LLM_MODEL is empty";
    if (!config.libretranslate_url.empty() && !parse_url(config.libretranslate_url, &why))
        return "ONDREL_LIBRETRANSLATE_URL is not usable: " + why;
    if (!config.deepl_url.empty() && !parse_url(config.deepl_url, &why))
        return "ONDREL_DEEPL_URL is not usable: " + why;
    // Each URL travels with its variable's name so that the message can say which one to correct.
    // An empty URL is not an error here.
    const std::pair<const std::string *, const char *> engine_urls[] = {{&config.google_url, "ONDREL_GOOGLE_URL"},
                                                                        {&config.azure_url, "ONDREL_AZURE_URL"},
                                                                        {&config.baidu_url, "ONDREL_BAIDU_URL"},
                                                                        {&config.tencent_url, "ONDREL_TENCENT_URL"},
                                                                        {&config.youdao_url, "ONDREL_YOUDAO_URL"}};
    for (const auto &[url, name] : engine_urls)
        if (!url->empty() && !parse_url(*url, &why))
            return std::string(name) + " is not usable: " + why;
    // Region names go into a signed header; anything but a plain name would break it.
    for (const std::string *region : {&config.azure_region, &config.tencent_region})
        for (char c : *region)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return "ONDREL_AZURE_REGION and ONDREL_TENCENT_REGION take a region name such as eastasia or "
                       "ap-beijing";
    // A key sent in an HTTP header must not hold a line break, which would end the header early.
    // Values from the environment arrive as they were set, while read_secret_file has already
    // trimmed those from a file, so this pass holds both sources to one rule. The message does not
    // quote the value.
    for (const std::string &key : config.secrets())
        for (char c : key)
            if (c == '\r' || c == '\n' || c == '\0')
                return "an API key or token contains a line break";
    return {};
}

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string);
// parse_command_line treats both as unset. The value is copied because the memory getenv points to
// may change with a later change to the environment.
std::optional<std::string> process_env(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

namespace {

// One row of the command line and the help text. env does double duty: it is the variable to read
// and the key by which apply_setting or secret_slot finds the field, so its spelling must match
// theirs. A null arg makes the help show PATH instead of a value's name.
struct Option
{
    const char *flag;
    const char *env;
    const char *arg; // nullptr for secrets read from a file
    const char *help;
};

// Ordinary settings: the flag takes the value itself.
const Option kOptions[] = {
    {"--listen", "ONDREL_GATEWAY_LISTEN", "HOST:PORT",
     "Address to listen on (default 127.0.0.1:8787; port 0 picks a free port). The bound port is printed on the first "
     "line of standard output. Addresses other than loopback need ONDREL_SERVICE_TOKEN."},
    {"--llm-url", "ONDREL_LLM_URL", "URL",
     "OpenAI-compatible base URL including /v1 (default http://127.0.0.1:11434/v1, Ollama). \"off\" disables the "
     "chat back-end."},
    {"--llm-model", "ONDREL_LLM_MODEL", "NAME", "Model name sent to the LLM back-end (default qwen2.5:7b)."},
    {"--translator", "ONDREL_TRANSLATOR", "KIND",
     "Translation back-end: llm (default), libretranslate, deepl, google, azure, baidu, tencent or youdao; "
     "several, comma-separated (baidu,llm), form a fallback chain tried in order."},
    {"--libretranslate-url", "ONDREL_LIBRETRANSLATE_URL", "URL",
     "LibreTranslate base URL, e.g. http://127.0.0.1:5000."},
    {"--deepl-url", "ONDREL_DEEPL_URL", "URL",
     "Override the DeepL API base URL (for testing and self-hosted proxies). Default: https://api-free.deepl.com "
     "for keys ending in :fx, else https://api.deepl.com."},
    {"--google-url", "ONDREL_GOOGLE_URL", "URL",
     "Google Cloud Translation base URL (default https://translation.googleapis.com); requests go to "
     "URL/language/translate/v2."},
    {"--azure-url", "ONDREL_AZURE_URL", "URL",
     "Azure Translator base URL (default https://api.cognitive.microsofttranslator.com); requests go to "
     "URL/translate."},
    {"--azure-region", "ONDREL_AZURE_REGION", "REGION",
     "Region of the Azure Translator resource (e.g. eastasia); needed for regional and multi-service resources."},
    {"--baidu-url", "ONDREL_BAIDU_URL", "URL",
     "Baidu Translate base URL (default https://fanyi-api.baidu.com); requests go to URL/api/trans/vip/translate."},
    {"--tencent-url", "ONDREL_TENCENT_URL", "URL",
     "Tencent Machine Translation endpoint (default https://tmt.tencentcloudapi.com)."},
    {"--tencent-region", "ONDREL_TENCENT_REGION", "REGION", "Tencent Cloud region (default ap-beijing)."},
    {"--youdao-url", "ONDREL_YOUDAO_URL", "URL",
     "Youdao base URL (default https://openapi.youdao.com); requests go to URL/api."},
    {"--cache-mb", "ONDREL_CACHE_MB", "N",
     "Memory for successful translations kept to answer the same text again without a back-end call (default 64; "
     "0 keeps none)."},
    {"--cache-ttl", "ONDREL_CACHE_TTL", "SECONDS", "How long a kept translation is used (default 86400, one day)."},
    {"--time-scale", "ONDREL_TIME_SCALE", "F",
     "Multiplies every time limit of the gateway by F (0 < F <= 1), for tests that play minutes of generation in "
     "seconds. Leave unset in use."},
    {"--max-call-seconds", "ONDREL_MAX_CALL_SECONDS", "N",
     "Longest a chat or LLM translation call may run while the model keeps writing (default 600). A model that "
     "writes nothing for 25 s (translation) or 55 s (chat) is given up on whatever this says."},
};

// Secrets: only from the environment or from a file named by the flag.
const Option kSecrets[] = {
    {"--llm-api-key-file", "ONDREL_LLM_API_KEY", nullptr, "API key for the LLM back-end (sent as Bearer token)."},
    {"--libretranslate-api-key-file", "ONDREL_LIBRETRANSLATE_API_KEY", nullptr, "LibreTranslate API key."},
    {"--deepl-api-key-file", "ONDREL_DEEPL_API_KEY", nullptr, "DeepL API key."},
    {"--google-api-key-file", "ONDREL_GOOGLE_API_KEY", nullptr, "Google Cloud Translation API key."},
    {"--azure-key-file", "ONDREL_AZURE_KEY", nullptr, "Azure Translator key."},
    {"--baidu-appid-file", "ONDREL_BAIDU_APPID", nullptr, "Baidu Translate APP ID."},
    {"--baidu-secret-file", "ONDREL_BAIDU_SECRET", nullptr, "Baidu Translate secret key."},
    {"--tencent-secret-id-file", "ONDREL_TENCENT_SECRET_ID", nullptr, "Tencent Cloud SecretId."},
    {"--tencent-secret-key-file", "ONDREL_TENCENT_SECRET_KEY", nullptr, "Tencent Cloud SecretKey."},
    {"--youdao-app-key-file", "ONDREL_YOUDAO_APP_KEY", nullptr, "Youdao application ID (appKey)."},
    {"--youdao-app-secret-file", "ONDREL_YOUDAO_APP_SECRET", nullptr, "Youdao application secret."},
    {"--service-token-file", "ONDREL_SERVICE_TOKEN", nullptr,
     "Token clients must send as \"Authorization: Bearer <token>\"; required for non-loopback addresses."},
};

// Without the cast, a byte above 0x7F would be negative where char is signed, and std::tolower is
// undefined for such values.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads the whole file and strips white space at both ends, since editors usually leave a line
// feed after the key. On failure *why is set and *out keeps its old value. The messages name the
// path but not the content.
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
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    size_t start = 0;
    while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start])))
        ++start;
    value.erase(0, start);
    if (value.empty()) {
        *why = "key file " + path + " is empty";
        return false;
    }
    // The ends are trimmed by now, so a line feed still present lies between two pieces of text. A
    // file with abc and a final line feed gives abc; one with abc and def on two lines is refused.
    if (value.find('\n') != std::string::npos) {
        *why = "key file " + path + " holds more than one line";
        return false;
    }
    *out = std::move(value);
    return true;
}

// Returns a pointer into c, so it is valid only as long as c is. A name matched by none of the
// comparisons gets service_token, so a new row in kSecrets needs its own entry here, or its value
// would replace the client token.
std::string *secret_slot(Config &c, const std::string &env)
{
    if (env == "ONDREL_LLM_API_KEY")
        return &c.llm_api_key;
    if (env == "ONDREL_LIBRETRANSLATE_API_KEY")
        return &c.libretranslate_api_key;
    if (env == "ONDREL_DEEPL_API_KEY")
        return &c.deepl_api_key;
    // Pointers to members name a field without an object; the match below applies the one found to
    // c.
    const std::pair<const char *, std::string Config::*> engines[] = {
        {"ONDREL_GOOGLE_API_KEY", &Config::google_api_key},
        {"ONDREL_AZURE_KEY", &Config::azure_key},
        {"ONDREL_BAIDU_APPID", &Config::baidu_appid},
        {"ONDREL_BAIDU_SECRET", &Config::baidu_secret},
        {"ONDREL_TENCENT_SECRET_ID", &Config::tencent_secret_id},
        {"ONDREL_TENCENT_SECRET_KEY", &Config::tencent_secret_key},
        {"ONDREL_YOUDAO_APP_KEY", &Config::youdao_app_key},
        {"ONDREL_YOUDAO_APP_SECRET", &Config::youdao_app_secret}};
    for (const auto &[name, member] : engines)
        if (env == name)
            return &(c.*member);
    return &c.service_token;
}

// Digits only, at most `max`; -1 otherwise.
long whole_number(const std::string &value, long max)
{
    if (value.empty())
        return -1;
    long n = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9')
            return -1;
        n = n * 10 + (ch - '0');
        // Checking after every digit keeps n within max before the next multiplication. With the
        // largest limit passed in this code, 31536000, n can reach at most 315360009, which fits
        // even a 32-bit long.
        if (n > max)
            return -1;
    }
    return n;
}

// Serves a variable and its flag alike; the caller puts the name of the one used in front of *why.
// On false the setting keeps its old value. URLs are stored unparsed, since validate looks at them
// later. A name that no branch knows changes nothing and still returns true, so a new row in
// kOptions needs a branch here.
bool apply_setting(Config &c, double *time_scale, const std::string &env, const std::string &value, std::string *why)
{
    if (env == "ONDREL_GATEWAY_LISTEN") {
        std::string reason;
        const auto hp = parse_host_port(value, &reason);
        if (!hp) {
            *why = "listen address \"" + value + "\" is not usable: " + reason;
            return false;
        }
        c.listen_host = hp->host;
        c.listen_port = hp->port;
    } else if (env == "ONDREL_LLM_URL") {
        // Only the comparison uses the lower-cased copy. The URL is stored as typed, because its
        // path may be case-sensitive.
        const std::string v = lower(value);
        c.llm_url = (v == "off" || v == "none") ? std::string() : value;
    } else if (env == "ONDREL_LLM_MODEL") {
        c.llm_model = value;
    } else if (env == "ONDREL_TRANSLATOR") {
        // One engine, or a fallback chain: "baidu,llm".
        std::vector<TranslatorKind> chain;
        // The added comma ends the last name like the others, so the loop needs no special case.
        // "baidu,llm" becomes "baidu,llm,": the first pass takes baidu and leaves "llm,", the
        // second takes llm and leaves nothing.
        std::string rest = lower(value) + ",";
        for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
            std::string name = rest.substr(0, comma);
            // For a blank name the search gives npos, so this erases everything; on the next line
            // npos + 1 wraps to 0, which is a valid position in the empty string. An empty name
            // matches no kind, so "baidu," is refused rather than read as one engine.
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            std::optional<TranslatorKind> kind;
            for (TranslatorKind k :
                 {TranslatorKind::Llm, TranslatorKind::LibreTranslate, TranslatorKind::DeepL, TranslatorKind::Google,
                  TranslatorKind::Azure, TranslatorKind::Baidu, TranslatorKind::Tencent, TranslatorKind::Youdao})
                if (name == translator_name(k))
                    kind = k;
            if (!kind) {
                *why = "translator must be llm, libretranslate, deepl, google, azure, baidu, tencent or youdao "
                       "(or several, comma-separated), not \""
                    + value + "\"";
                return false;
            }
            for (TranslatorKind seen : chain)
                if (seen == *kind) {
                    *why = "translator " + name + " appears twice in \"" + value + "\"";
                    return false;
                }
            chain.push_back(*kind);
        }
        // The loop ran at least once and each pass either returned or added a kind, so front() has
        // an element. For "baidu,llm" translator is Baidu and the chain holds both; for one engine
        // the chain is empty. Setting both fields also clears a chain from the environment when a
        // flag names a single engine.
        c.translator = chain.front();
        c.translator_chain = chain.size() > 1 ? chain : std::vector<TranslatorKind>{};
    } else if (env == "ONDREL_LIBRETRANSLATE_URL") {
        c.libretranslate_url = value;
    } else if (env == "ONDREL_DEEPL_URL") {
        c.deepl_url = value;
    } else if (env == "ONDREL_TIME_SCALE") {
        char *end = nullptr;
        const double f = std::strtod(value.c_str(), &end);
        // The first test catches text without a number, the second a number followed by more, such
        // as 0.5x. The range is written as a negated condition so that NaN, which strtod accepts
        // and which fails every comparison, is refused too.
        if (end == value.c_str() || *end != '\0' || !(f > 0.0 && f <= 1.0)) {
            *why = "must be a number above 0 and at most 1, not \"" + value + "\"";
            return false;
        }
        *time_scale = f;
    } else if (env == "ONDREL_GOOGLE_URL") {
        c.google_url = value;
    } else if (env == "ONDREL_AZURE_URL") {
        c.azure_url = value;
    } else if (env == "ONDREL_AZURE_REGION") {
        c.azure_region = value;
    } else if (env == "ONDREL_BAIDU_URL") {
        c.baidu_url = value;
    } else if (env == "ONDREL_TENCENT_URL") {
        c.tencent_url = value;
    } else if (env == "ONDREL_TENCENT_REGION") {
        c.tencent_region = value;
    } else if (env == "ONDREL_YOUDAO_URL") {
        c.youdao_url = value;
    } else if (env == "ONDREL_CACHE_MB") {
        const long mb = whole_number(value, 65536);
        // Zero is a valid size and keeps nothing, so only -1 is an error. The cast before the
        // multiplication makes the product a size_t rather than a long: 64 gives 67108864 bytes.
        if (mb < 0) {
            *why = "must be a whole number of megabytes from 0 to 65536, not \"" + value + "\"";
            return false;
        }
        c.cache_bytes = static_cast<size_t>(mb) * 1024 * 1024;
    } else if (env == "ONDREL_CACHE_TTL") {
        const long seconds = whole_number(value, 31536000);
        // Unlike the cache size, zero is refused here along with the -1 that marks unusable text.
        if (seconds < 1) {
            *why = "must be a whole number of seconds from 1 to 31536000, not \"" + value + "\"";
            return false;
        }
        c.cache_ttl = std::chrono::seconds(seconds);
    } else if (env == "ONDREL_MAX_CALL_SECONDS") {
        const long seconds = whole_number(value, 86400);
        if (seconds < 1) {
            *why = "must be a whole number of seconds from 1 to 86400, not \"" + value + "\"";
            return false;
        }
        // Stored unscaled; parse_command_line scales it once all flags are read. 600 seconds with
        // a time scale of 0.5 thus become 300, whichever flag came first.
        c.timing.call_cap = std::chrono::seconds(seconds);
    }
    return true;
}

// "--flag=value" or "--flag value"; returns false when the flag needs a value and has none.
bool take_value(const std::vector<std::string> &args, size_t &i, const std::string &flag, std::string *value)
{
    const std::string &a = args[i];
    // The caller has already matched the flag, so this only tells the two spellings apart.
    // "--cache-mb=64" yields 64 and leaves i where it is; an empty text after "=" still counts as
    // a value.
    if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        *value = a.substr(flag.size() + 1);
        return true;
    }
    // In the spelling with a space, i moves on to the value so that the caller's loop does not
    // read it again as a flag. The next argument is taken even when it begins with dashes.
    if (i + 1 >= args.size())
        return false;
    *value = args[++i];
    return true;
}

// The character after the name must be "=", so one flag that begins like another does not match
// it: "--azure-key-file" is no match for "--azure-key", because a dash follows there.
bool matches_flag(const std::string &arg, const std::string &flag)
{
    return arg == flag
        || (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=');
}

} // namespace

// Stops at the first error, whose message names the variable or flag at fault. args[0] is skipped
// as the program's name, and an empty list leaves just the environment's settings. The environment
// is read through env rather than directly, so a caller can supply its own lookup.
CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env)
{
    CommandLine out;
    // Marks out as failed and returns a copy of it, so that each error can be reported in a single
    // return statement.
    auto fail = [&out](std::string message) {
        out.action = CommandLine::Action::Error;
        out.message = std::move(message);
        return out;
    };
    std::string why;

    // Environment first; empty values count as unset.
    for (const Option &o : kOptions) {
        const auto v = env(o.env);
        if (v && !v->empty() && !apply_setting(out.config, &out.time_scale, o.env, *v, &why))
            return fail(std::string(o.env) + ": " + why);
    }
    for (const Option &o : kSecrets) {
        const auto v = env(o.env);
        if (v && !v->empty())
            *secret_slot(out.config, o.env) = *v;
    }

    // Then flags, which win over the environment.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Help and version return at once: later arguments are not looked at, and the time scale
        // is not applied.
        if (a == "-h" || a == "--help") {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (a == "--version") {
            out.action = CommandLine::Action::Version;
            return out;
        }
        bool handled = false;
        for (const Option &o : kOptions) {
            if (!matches_flag(a, o.flag))
                continue;
            // An empty flag value is passed on, unlike an empty variable. "--llm-url=" therefore
            // clears the URL and turns the chat back-end off, as "off" does.
            std::string value;
            if (!take_value(args, i, o.flag, &value))
                return fail(std::string(o.flag) + " needs a value");
            if (!apply_setting(out.config, &out.time_scale, o.env, value, &why))
                return fail(std::string(o.flag) + ": " + why);
            handled = true;
            break;
        }
        for (const Option &o : kSecrets) {
            if (handled)
                break;
            const std::string flag = o.flag;
            // Cuts the ending off the file flag to get the spelling a user might try with the key
            // itself: "--llm-api-key-file" gives "--llm-api-key". Every flag in kSecrets must end
            // in "-file" for this to work.
            const std::string bare = flag.substr(0, flag.size() - std::string("-file").size());
            if (matches_flag(a, bare))
                // Never echo the value: it is a secret that was typed in the wrong place.
                return fail(bare + " is not accepted (command lines are visible to other users); set " + o.env
                            + " or use " + flag + " PATH");
            if (!matches_flag(a, flag))
                continue;
            std::string path;
            if (!take_value(args, i, flag, &path))
                return fail(flag + " needs a path");
            // The file's content goes straight into the field and replaces a value from the
            // environment. If reading fails the field is untouched, but parsing ends with an error
            // anyway.
            if (!read_secret_file(path, secret_slot(out.config, o.env), &why))
                return fail(flag + ": " + why);
            handled = true;
        }
        if (!handled) {
            // Only the flag's name: whatever followed "=" might be a secret.
            const std::string name = a.substr(0, a.find('='));
            return fail("unknown argument " + name + " (see --help)");
        }
    }
    // Scaling has to wait until here, because a later flag may still change the factor or the call
    // limit. Done earlier, it would miss a limit set afterwards.
    if (out.time_scale != 1.0)
        scale(out.config.timing, out.time_scale);
    return out;
}

// Changes t in place, so a second call would multiply the already scaled values again.
void scale(Timing &t, double factor)
{
    // The product is cut to whole milliseconds and kept at 1 or more, so a small factor cannot
    // turn a limit into zero: 500 ms times 0.001 is 0.5, which would be cut to 0 and becomes 1.
    const auto ms = [factor](std::chrono::milliseconds d) {
        return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(d.count() * factor)));
    };
    for (std::chrono::milliseconds *d :
         {&t.connect_timeout, &t.translate_idle, &t.chat_idle, &t.engine_deadline, &t.call_cap, &t.commit_after,
          &t.keepalive_interval, &t.retry_pause, &t.head_deadline, &t.body_deadline, &t.probe_timeout})
        *d = ms(*d);
    // libmicrohttpd counts its idle time-out in whole seconds.
    t.client_timeout = std::max(std::chrono::seconds(1),
                                std::chrono::duration_cast<std::chrono::seconds>(ms(t.client_timeout)));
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
        // The 1 stands for the joining space: a line of 70 characters takes a word of 8, making
        // 79, but not one of 9. The first test asks whether the line holds a word yet; without it,
        // a word too long for any line, such as a URL, would leave an empty line before it.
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

// The option rows come from the tables the parser uses, so a new row shows up here by itself. The
// usage line, the endpoints and the two flags without a row, --help and --version, are written out
// by hand.
std::string help_text()
{
    std::ostringstream h;
    h << "Usage: ondrel-gateway [OPTIONS]\n"
         "\n"
         "HTTP gateway between the Ondrel app and a chat / translation back-end.\n"
         "Every setting is an environment variable; the flag of the same meaning wins.\n"
         "\n";
    auto row = [&h](const Option &o) {
        // Both branches are made std::string because the conditional operator needs one common
        // type for them.
        std::string left = std::string("  ") + o.flag + (o.arg ? std::string(" ") + o.arg : std::string(" PATH"));
        h << left << "\n      env " << o.env << (o.arg ? "" : " (or read from PATH)") << "\n" << wrap(o.help, "      ");
    };
    for (const Option &o : kOptions)
        row(o);
    h << "\nSecrets are read from the environment or from a file, never from a flag value:\n";
    for (const Option &o : kSecrets)
        row(o);
    h << "\n"
         "  -h, --help      Show this text.\n"
         "  --version       Print the version.\n"
         "\n"
         "Endpoints: POST /gcloud/translate, POST /gcloud/gpt, GET /healthz.\n"
         "One log line per request goes to standard error; texts and keys are never\n"
         "logged. Examples for Ollama, llama.cpp, DeepSeek, LibreTranslate, DeepL,\n"
         "Google, Azure, Baidu, Tencent and Youdao:\n"
         "gateway/README.md.\n";
    return h.str();
}

} // namespace ondrel::gw
