// Configuration: environment, flags and their precedence, secrets only from the
// environment or key files, and the checks that refuse unsafe set-ups.

#include "config/config.h"
#include "config/settings.h"
#include "config/summary.h"
#include "translate/vendor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

namespace ondrel::gw {
namespace {

// Stands in for the process environment: a test fills the map and hands it to the parser as a
// lookup function, so no variable has to be set in the test process itself.
struct Env
{
    std::map<std::string, std::string> vars;
    // The returned function keeps a pointer to this Env, not a copy of the map. The Env has to
    // outlive it, and a variable added later is seen by the same function.
    EnvLookup lookup() const
    {
        return [this](const char *name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            // A name missing from the map gives nullopt, while one mapped to "" gives an empty
            // string. Tests can so tell an unset variable from one that is set but empty.
            if (it == vars.end())
                return std::nullopt;
            return it->second;
        };
    }
};

// Runs the real parser on flags written without the program name. The default Env is empty, so
// parse({}) shows the built-in defaults alone; a temporary Env passed here lives until the call
// has returned, which keeps the pointer inside its lookup valid while parsing runs.
CommandLine parse(const std::vector<std::string> &flags, const Env &env = {})
{
    // The list is laid out like argv, with the program name at index 0, so the flags under test
    // start at index 1.
    std::vector<std::string> args{"ondrel-gateway"};
    args.insert(args.end(), flags.begin(), flags.end());
    return parse_command_line(args, env.lookup());
}

// Holds one key file for the length of a scope: the constructor creates and fills it, the
// destructor deletes it. Declare it before the parse() call that is given its path and keep it
// alive until that call is done.
class TempFile
{
public:
    explicit TempFile(const std::string &content)
    {
        // This has to be a writable array, because mkstemp replaces the six X characters in place;
        // a pointer to the literal would not do.
        char name[] = "/tmp/ondrel-gw-key-XXXXXX";
        const int fd = mkstemp(name);
        // Copied only after mkstemp has run, since the array holds the template before that and
        // the real name after it.
        path_ = name;
        ::close(fd);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it. The content is therefore in the file by the time the constructor ends and a test can
        // pass the path on.
        std::ofstream(path_) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// With neither flags nor variables the gateway must be able to run: loopback address, local model,
// no token. A changed default has to be changed here as well as in the table of the docs test.
TEST(Config, DefaultsAreLoopbackAndLocalOllama)
{
    const CommandLine cl = parse({});
    ASSERT_EQ(cl.action, CommandLine::Action::Run);
    EXPECT_EQ(cl.config.listen_host, "127.0.0.1");
    EXPECT_EQ(cl.config.listen_port, 8787);
    EXPECT_EQ(cl.config.llm_url, "http://127.0.0.1:11434/v1");
    EXPECT_EQ(cl.config.llm_model, "qwen2.5:7b");
    EXPECT_EQ(cl.config.translators, std::vector<std::string>{"llm"});
    EXPECT_TRUE(cl.config.service_token.empty());
    // validate() returns the reason for a refusal as text, so an empty string means that the
    // configuration is accepted. The other tests here read its result the same way.
    EXPECT_EQ(validate(cl.config), "");
}

// Uses one Env twice: first without flags, to see each variable reach its field, then with flags
// on top, to see them replace those same values. The second half proves precedence only because
// the variables stay set.
TEST(Config, EnvironmentSetsEverythingAndFlagsWin)
{
    Env env;
    env.vars = {{"ONDREL_GATEWAY_LISTEN", "127.0.0.2:9000"},
                {"ONDREL_LLM_URL", "http://127.0.0.1:8080/v1"},
                {"ONDREL_LLM_MODEL", "env-model"},
                {"ONDREL_LLM_API_KEY", "llm-key"},
                {"ONDREL_TRANSLATOR", "DeepL"},
                {"ONDREL_LIBRETRANSLATE_URL", "http://127.0.0.1:5000"},
                {"ONDREL_LIBRETRANSLATE_API_KEY", "lt-key"},
                {"ONDREL_DEEPL_API_KEY", "dl-key:fx"},
                {"ONDREL_DEEPL_URL", "http://127.0.0.1:9999"},
                {"ONDREL_SERVICE_TOKEN", "tok"}};
    const CommandLine from_env = parse({}, env);
    // ASSERT rather than EXPECT: after a failed parse the field checks below would only add noise.
    // The parser's own message is printed as the cause.
    ASSERT_EQ(from_env.action, CommandLine::Action::Run) << from_env.message;
    const Config &c = from_env.config;
    EXPECT_EQ(c.listen_host, "127.0.0.2");
    EXPECT_EQ(c.listen_port, 9000);
    EXPECT_EQ(c.llm_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(c.llm_model, "env-model");
    EXPECT_EQ(c.llm_api_key, "llm-key");
    // The variable said "DeepL", so this also shows that translator names are matched without
    // regard to case and stored in lower case, as a list.
    EXPECT_EQ(c.translators, std::vector<std::string>{"deepl"});
    // Vendor settings have no field of their own. They are looked up by the name of their
    // variable, and that name is also the key when the value came from a flag, as the checks on
    // the flags further down show.
    EXPECT_EQ(c.vendor_setting("ONDREL_LIBRETRANSLATE_URL"), "http://127.0.0.1:5000");
    EXPECT_EQ(c.vendor_setting("ONDREL_LIBRETRANSLATE_API_KEY"), "lt-key");
    EXPECT_EQ(c.vendor_setting("ONDREL_DEEPL_API_KEY"), "dl-key:fx");
    EXPECT_EQ(c.vendor_setting("ONDREL_DEEPL_URL"), "http://127.0.0.1:9999");
    EXPECT_EQ(c.service_token, "tok");

    // Both flag spellings, each overriding its variable.
    const CommandLine flags = parse({"--listen", "[::1]:0", "--llm-url=http://127.0.0.1:1/v1", "--llm-model",
                                     "flag-model", "--translator=libretranslate", "--libretranslate-url",
                                     "http://127.0.0.1:5001", "--deepl-url", "https://deepl.example"},
                                    env);
    ASSERT_EQ(flags.action, CommandLine::Action::Run) << flags.message;
    // The brackets in "[::1]:0" only separate the IPv6 address from the port. They are gone from
    // the stored host.
    EXPECT_EQ(flags.config.listen_host, "::1");
    // Port 0 is a legal value and must not be mistaken for "not given", which would bring back
    // 9000 from the variable or the default 8787.
    EXPECT_EQ(flags.config.listen_port, 0);
    EXPECT_EQ(flags.config.llm_url, "http://127.0.0.1:1/v1");
    EXPECT_EQ(flags.config.llm_model, "flag-model");
    EXPECT_EQ(flags.config.translators, std::vector<std::string>{"libretranslate"});
    EXPECT_EQ(flags.config.vendor_setting("ONDREL_LIBRETRANSLATE_URL"), "http://127.0.0.1:5001");
    EXPECT_EQ(flags.config.vendor_setting("ONDREL_DEEPL_URL"), "https://deepl.example");
}

// Tells two cases apart that look alike: the word "off" clears llm_url, while an empty variable
// leaves the default standing. An empty ONDREL_LLM_URL is therefore no way to switch the model
// off.
TEST(Config, LlmCanBeSwitchedOffAndEmptyVariablesCountAsUnset)
{
    Env env;
    env.vars = {{"ONDREL_LLM_URL", "off"}, {"ONDREL_LLM_MODEL", ""}, {"ONDREL_GATEWAY_LISTEN", ""}};
    const CommandLine cl = parse({}, env);
    ASSERT_EQ(cl.action, CommandLine::Action::Run);
    // "off" is not kept as text; the rest of the program sees an empty URL. validate() relies on
    // the same convention when it stops asking for a model name.
    EXPECT_TRUE(cl.config.llm_url.empty());
    EXPECT_EQ(cl.config.llm_model, "qwen2.5:7b");
    EXPECT_EQ(cl.config.listen_port, 8787);
}

// Tries four secret flags in both spellings, "--flag value" and "--flag=value". Each must be
// refused with a pointer to its "-file" form, and the message must not repeat the value, since
// messages end up in terminals and logs.
TEST(Config, SecretsNeverComeFromFlagValues)
{
    const char *secret = "sk-typed-on-the-command-line";
    for (const std::string flag : {"--llm-api-key", "--libretranslate-api-key", "--deepl-api-key", "--service-token"}) {
        for (const auto &args :
             {std::vector<std::string>{flag, secret}, std::vector<std::string>{flag + "=" + secret}}) {
            const CommandLine cl = parse(args);
            ASSERT_EQ(cl.action, CommandLine::Action::Error) << flag;
            // For "--deepl-api-key" the message has to contain "--deepl-api-key-file", so the user
            // learns the accepted form from the refusal itself.
            EXPECT_NE(cl.message.find(flag + "-file"), std::string::npos) << cl.message;
            EXPECT_EQ(cl.message.find(secret), std::string::npos) << cl.message;
        }
    }
    // A mistyped flag is named without what followed "=".
    const CommandLine typo = parse({std::string("--llm-apikey=") + secret});
    ASSERT_EQ(typo.action, CommandLine::Action::Error);
    EXPECT_NE(typo.message.find("--llm-apikey"), std::string::npos);
    EXPECT_EQ(typo.message.find(secret), std::string::npos);
}

// The four files differ in their white space: one newline, blanks around the key with a CRLF, no
// newline at all, and two newlines. Only the key itself may be left of each, because a stray
// newline would become part of the credential.
TEST(Config, KeyFilesAreReadAndTrimmed)
{
    TempFile llm("sk-from-file\n");
    TempFile lt("  lt-from-file \r\n");
    TempFile deepl("dl-from-file:fx");
    TempFile token("tok-from-file\n\n");
    Env env;
    env.vars = {{"ONDREL_LLM_API_KEY", "env-key"}};
    const CommandLine cl = parse({"--llm-api-key-file", llm.path(), "--libretranslate-api-key-file=" + lt.path(),
                                  "--deepl-api-key-file", deepl.path(), "--service-token-file", token.path()},
                                 env);
    ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.message;
    EXPECT_EQ(cl.config.llm_api_key, "sk-from-file"); // the file wins over the variable
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_LIBRETRANSLATE_API_KEY"), "lt-from-file");
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_DEEPL_API_KEY"), "dl-from-file:fx");
    // The blank line at the end of this file does not count as a second line. Only further text
    // does, as the two-line case in the next test shows.
    EXPECT_EQ(cl.config.service_token, "tok-from-file");
}

// Each row needs just a fragment of the message, so the wording around it can change freely. What
// must stay is the part that tells the user what was wrong.
TEST(Config, BadInputIsAnErrorThatSaysWhat)
{
    // A file with nothing but a newline is empty once trimmed. It has to be refused, or the
    // gateway would start without the key its user believes is set.
    TempFile empty("\n");
    TempFile two_lines("a\nb\n");
    const struct
    {
        std::vector<std::string> args;
        // Text that must appear somewhere in the error message. For a numeric setting it is the
        // allowed range, and the rows sit on its edges: 0 and 86401 both fail for a range of 1 to
        // 86400, and "90s" fails because a unit is not part of a number.
        const char *mentions;
    } cases[] = {
        {{"--listen", "127.0.0.1"}, "port"},
        {{"--listen", "127.0.0.1:70000"}, "port"},
        {{"--listen"}, "needs a value"},
        {{"--llm-api-key-file", "/nonexistent/key"}, "cannot read"},
        {{"--llm-api-key-file", empty.path()}, "empty"},
        {{"--deepl-api-key-file", two_lines.path()}, "more than one line"},
        {{"--frobnicate"}, "unknown argument --frobnicate"},
        {{"--max-call-seconds", "0"}, "from 1 to 86400"},
        {{"--max-call-seconds", "90s"}, "from 1 to 86400"},
        {{"--max-call-seconds", "86401"}, "from 1 to 86400"},
        {{"--first-byte-seconds", "0"}, "from 1 to 3600"},
        {{"--first-byte-seconds", "3601"}, "from 1 to 3600"},
        {{"--llm-parallel", "0"}, "from 1 to 64"},
        {{"--llm-parallel", "65"}, "from 1 to 64"},
        {{"--llm-max-calls", "0"}, "from 1 to 1024"},
    };
    for (const auto &c : cases) {
        const CommandLine cl = parse(c.args);
        ASSERT_EQ(cl.action, CommandLine::Action::Error) << c.args[0];
        EXPECT_NE(cl.message.find(c.mentions), std::string::npos) << cl.message;
    }
    // An unknown vendor: the refusal names every one there is.
    const CommandLine unknown = parse({"--translator", "bing"});
    ASSERT_EQ(unknown.action, CommandLine::Action::Error);
    // rfind with position 0 can only match at the start of the string, so this is a prefix test.
    // The error begins with the flag at fault.
    EXPECT_EQ(unknown.message.rfind("--translator: translator must be ", 0), 0u) << unknown.message;
    // Walks the registry instead of a fixed list, so a vendor added there must show up in the
    // message without a change to this test.
    for (const Vendor *v : vendors())
        EXPECT_NE(unknown.message.find(v->name), std::string::npos) << unknown.message;
    EXPECT_EQ(parse({"--help"}).action, CommandLine::Action::Help);
    EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::Help);
    EXPECT_EQ(parse({"--version"}).action, CommandLine::Action::Version);
}

// Every whole-number setting: its range, its refusal word for word (scripts
// and the docs quote it), and its value landing in its own field in its unit.
TEST(Config, WholeNumberSettingsTakeTheirRangeIntoTheirField)
{
    using std::chrono::milliseconds;
    // One row for each setting, run through the same checks below. The value 7 has to lie inside
    // the range of a new row, since the loop sets it by flag and by variable and expects both to
    // be accepted.
    const struct
    {
        // The refusal column holds only the unit and the range. The loop puts the fixed words
        // around it, so a row must repeat its own min and max here in digits.
        const char *flag, *env, *refusal;
        long min, max;
        // A lambda without captures converts to this plain function pointer. Each one widens its
        // field to long long, so fields of different types can be compared in one loop.
        long long (*field)(const Config &); // after the value 7
        // What the field holds once "7" has been read, in the field's own unit: 7 megabytes become
        // 7340032 bytes, 7 seconds become 7000 where the lambda counts milliseconds, and plain
        // counts stay 7.
        long long seven;
    } cases[] = {
        {"--cache-mb", "ONDREL_CACHE_MB", "megabytes from 0 to 65536", 0, 65536,
         [](const Config &c) -> long long { return c.cache_bytes; }, 7 * 1024 * 1024},
        {"--cache-ttl", "ONDREL_CACHE_TTL", "seconds from 1 to 31536000", 1, 31536000,
         [](const Config &c) -> long long { return c.cache_ttl.count(); }, 7},
        {"--max-content-chars", "ONDREL_MAX_CONTENT_CHARS", "characters from 1 to 1000000", 1, 1000000,
         [](const Config &c) -> long long { return c.max_content_chars; }, 7},
        {"--max-question-chars", "ONDREL_MAX_QUESTION_CHARS", "characters from 1 to 1000000", 1, 1000000,
         [](const Config &c) -> long long { return c.max_question_chars; }, 7},
        {"--user-rpm", "ONDREL_USER_RPM", "requests from 0 to 1000000", 0, 1000000,
         [](const Config &c) -> long long { return c.user_rpm; }, 7},
        {"--user-daily-chars", "ONDREL_USER_DAILY_CHARS", "characters from 0 to 1000000000000", 0, 1000000000000L,
         [](const Config &c) -> long long { return static_cast<long long>(c.user_daily_chars); }, 7},
        {"--drain-seconds", "ONDREL_DRAIN_SECONDS", "seconds from 0 to 86400", 0, 86400,
         [](const Config &c) -> long long { return milliseconds(c.timing.drain).count(); }, 7000},
        {"--max-connections", "ONDREL_MAX_CONNECTIONS", "connections from 1 to 1000000", 1, 1000000,
         [](const Config &c) -> long long { return c.max_connections; }, 7},
        {"--max-connections-per-client", "ONDREL_MAX_CONNECTIONS_PER_CLIENT", "connections from 0 to 1000000", 0,
         1000000, [](const Config &c) -> long long { return c.max_connections_per_client; }, 7},
        {"--llm-parallel", "ONDREL_LLM_PARALLEL", "calls from 1 to 64", 1, 64,
         [](const Config &c) -> long long { return c.llm_parallel; }, 7},
        {"--llm-max-calls", "ONDREL_LLM_MAX_CALLS", "calls from 1 to 1024", 1, 1024,
         [](const Config &c) -> long long { return c.llm_max_calls; }, 7},
        {"--first-byte-seconds", "ONDREL_FIRST_BYTE_SECONDS", "seconds from 1 to 3600", 1, 3600,
         [](const Config &c) -> long long { return milliseconds(c.timing.first_byte).count(); }, 7000},
        {"--max-call-seconds", "ONDREL_MAX_CALL_SECONDS", "seconds from 1 to 86400", 1, 86400,
         [](const Config &c) -> long long { return milliseconds(c.timing.call_cap).count(); }, 7000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        const CommandLine set = parse({c.flag, "7"});
        ASSERT_EQ(set.action, CommandLine::Action::Run) << set.message;
        EXPECT_EQ(c.field(set.config), c.seven);
        // The same value through the variable has to land in the same field. The braces are, from
        // the outside in, the Env, its map and one name-value pair.
        EXPECT_EQ(c.field(parse({}, Env{{{c.env, "7"}}}).config), c.seven);
        // Both ends of the range belong to it: 0 and 65536 are accepted for --cache-mb.
        for (long ok : {c.min, c.max})
            EXPECT_EQ(parse({c.flag, std::to_string(ok)}).action, CommandLine::Action::Run) << ok;
        // Joined with the flag, this gives for example: --cache-mb: must be a whole number of
        // megabytes from 0 to 65536, not "65537". The comparison below is for equality, so any
        // change of wording fails here.
        const std::string tail = std::string(": must be a whole number of ") + c.refusal + ", not ";
        // One below the range, one above it, and a number with a unit behind it. For --cache-mb
        // these are "-1", "65537" and "7s"; the last would pass if the parser stopped at the first
        // character that is no digit.
        for (const std::string &bad : {std::to_string(c.min - 1), std::to_string(c.max + 1), std::string("7s")}) {
            EXPECT_EQ(parse({c.flag, bad}).message, c.flag + tail + "\"" + bad + "\"");
            // The same mistake made in the environment is reported under the variable's name, not
            // the flag's, so the user knows which of the two to correct.
            EXPECT_EQ(parse({}, Env{{{c.env, bad}}}).message, c.env + tail + "\"" + bad + "\"");
        }
    }
}

// A Redis URL carries its password inside, so the whole value is handled as a secret. The test
// follows it through refusals, the list of secrets and the startup summary.
TEST(Config, TheRedisPasswordIsASecretNeverQuoted)
{
    // Three ways to be refused with a password in the text: a port above 65535, the rediss scheme,
    // and a bare password pasted where a URL belongs. The last has no URL structure from which a
    // password could be cut out, so the message must not quote the input at all.
    for (const char *bad : {"redis://:pw-s3cret@h:99999/0", "rediss://:pw-s3cret@h:6380/0", "pw-s3cret"}) {
        const CommandLine cl = parse({"--redis-url", bad});
        ASSERT_EQ(cl.action, CommandLine::Action::Error) << bad;
        // Although the flag was used, the message names the variable, the way by which the
        // password stays off the command line.
        EXPECT_NE(cl.message.find("ONDREL_REDIS_URL"), std::string::npos) << cl.message;
        // Looks for a part of the password rather than all of it, so a message that quotes only a
        // fragment fails too.
        EXPECT_EQ(cl.message.find("s3cret"), std::string::npos) << cl.message;
    }
    const CommandLine ok = parse({}, Env{{{"ONDREL_REDIS_URL", "redis://:pw-s3cret@cache.lan:6380/2"}}});
    ASSERT_NE(ok.action, CommandLine::Action::Error) << ok.message;
    EXPECT_EQ(ok.config.redis_url, "redis://:pw-s3cret@cache.lan:6380/2");
    const auto secrets = ok.config.secrets();
    // The password must be an entry by itself. Masking only the full URL would miss the password
    // where it turns up alone.
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), "pw-s3cret"), secrets.end());
    const std::string summary = startup_summary(ok.config, 8787);
    // The summary keeps the host, port and database number, which an operator needs, and drops
    // everything between "//" and "@".
    EXPECT_NE(summary.find("; shared cache and counts: redis://cache.lan:6380/2"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("s3cret"), std::string::npos) << summary;
}

TEST(Config, ValidateRefusesUnsafeOrUnusableSetups)
{
    // Starts from a default Config, applies one change and returns the verdict. The defaults pass
    // validation, so a refusal can only come from that change.
    const auto with = [](auto change) {
        Config c;
        change(c);
        return validate(c);
    };
    // Reachable from other machines only with a token.
    for (const char *host : {"0.0.0.0", "::", "192.168.1.10", "example.org"}) {
        // Covers both wildcard addresses, a private address and a host name. The name counts as
        // reachable from outside as well; of names, the loop below shows only localhost accepted
        // without a token.
        const std::string why = with([&](Config &c) { c.listen_host = host; });
        EXPECT_NE(why.find("ONDREL_SERVICE_TOKEN"), std::string::npos) << host << ": " << why;
        // The same host with a token must pass, which shows that the missing token was the one
        // objection and the address itself is fine.
        EXPECT_EQ(with([&](Config &c) {
                      c.listen_host = host;
                      c.service_token = "tok";
                  }),
                  "")
            << host;
    }
    for (const char *host : {"127.0.0.1", "::1", "localhost"})
        EXPECT_EQ(with([&](Config &c) { c.listen_host = host; }), "") << host;

    EXPECT_NE(with([](Config &c) { c.llm_url = "localhost:11434"; }).find("ONDREL_LLM_URL"), std::string::npos);
    EXPECT_NE(with([](Config &c) { c.llm_model = ""; }).find("ONDREL_LLM_MODEL"), std::string::npos);
    EXPECT_EQ(with([](Config &c) {
                  c.llm_url = "";
                  c.llm_model = "";
              }),
              ""); // model does not matter with the LLM off
    EXPECT_NE(with([](Config &c) {
                  c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = "ftp://x";
              }).find("ONDREL_LIBRETRANSLATE_URL"),
              std::string::npos);
    EXPECT_NE(with([](Config &c) { c.vendor_settings["ONDREL_DEEPL_URL"] = "nope"; }).find("ONDREL_DEEPL_URL"),
              std::string::npos);
    // A blank inside the token is refused; the parser trims only the ends of a key file, so such a
    // value could otherwise get this far.
    EXPECT_NE(with([](Config &c) { c.service_token = "two words"; }).find("ONDREL_SERVICE_TOKEN"), std::string::npos);
}

// Checks the number parser and validate() with the same table, so the two cannot drift apart on
// what counts as a rate.
TEST(Config, VendorRequestRatesArePlainNumbersUpTo1000)
{
    // Accepted are digits with at most one point, from 0 to 1000 inclusive. Signs, exponents,
    // leading blanks, "inf" and "nan" are refused, although the C library's strtod would read
    // them; "1e3" fails even though it would equal the allowed 1000.
    const struct
    {
        const char *value;
        double rate; // -1: refused
    } cases[] = {
        {"1", 1},    {"0.5", 0.5}, {"0", 0},  {"10", 10},    {"1000", 1000}, {"1001", -1}, {"-1", -1},
        {"1e3", -1}, {"abc", -1},  {".", -1}, {"1.2.3", -1}, {" 1", -1},     {"inf", -1},  {"nan", -1},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(request_rate(c.value), c.rate) << c.value;
        Config config;
        config.vendor_settings["ONDREL_BAIDU_QPS"] = c.value;
        const std::string why = validate(config);
        // The table's -1 doubles as the parser's own answer for bad text. No accepted rate is
        // negative, so the sign alone tells the two outcomes apart.
        if (c.rate < 0)
            EXPECT_NE(why.find("ONDREL_BAIDU_QPS"), std::string::npos) << c.value << ": " << why;
        else
            EXPECT_EQ(why, "") << c.value;
    }
    const CommandLine cl = parse({"--tencent-qps", "2"});
    ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.message;
    // The setting stays text, as the user wrote it; request_rate() turns such text into a number.
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_TENCENT_QPS"), "2");
}

TEST(Config, CallCapIsSetInSecondsAndDefaultsToTenMinutes)
{
    // The chrono types convert when compared, so these checks hold whatever unit call_cap is
    // stored in.
    EXPECT_EQ(parse({}).config.timing.call_cap, std::chrono::minutes(10));
    EXPECT_EQ(parse({"--max-call-seconds", "90"}).config.timing.call_cap, std::chrono::seconds(90));
    EXPECT_EQ(parse({"--max-call-seconds=86400"}).config.timing.call_cap, std::chrono::hours(24));
    const Env env{{{"ONDREL_MAX_CALL_SECONDS", "120"}}};
    EXPECT_EQ(parse({}, env).config.timing.call_cap, std::chrono::seconds(120));
}

// Each row gives flags and variables together with the three values that must result. The last row
// sets --llm-parallel to 2 against a variable of 8 and leaves the other two at their defaults of
// 120 seconds and 16.
TEST(Config, LongTranslationSettingsAndTheirDefaults)
{
    const struct
    {
        const char *name;
        std::vector<std::string> args;
        Env env;
        // Kept in milliseconds, the finer unit, so the seconds in the rows convert without loss.
        std::chrono::milliseconds first_byte;
        unsigned parallel, max_calls;
    } cases[] = {
        {"defaults", {}, {}, std::chrono::seconds(120), 4, 16},
        {"flags",
         {"--first-byte-seconds", "300", "--llm-parallel=1", "--llm-max-calls", "64"},
         {},
         std::chrono::seconds(300),
         1,
         64},
        {"environment",
         {},
         {{{"ONDREL_FIRST_BYTE_SECONDS", "45"}, {"ONDREL_LLM_PARALLEL", "8"}, {"ONDREL_LLM_MAX_CALLS", "2"}}},
         std::chrono::seconds(45),
         8,
         2},
        {"a flag wins", {"--llm-parallel", "2"}, {{{"ONDREL_LLM_PARALLEL", "8"}}}, std::chrono::seconds(120), 2, 16},
    };
    for (const auto &c : cases) {
        const CommandLine cl = parse(c.args, c.env);
        ASSERT_EQ(cl.action, CommandLine::Action::Run) << c.name << ": " << cl.message;
        EXPECT_EQ(cl.config.timing.first_byte, c.first_byte) << c.name;
        EXPECT_EQ(cl.config.llm_parallel, c.parallel) << c.name;
        EXPECT_EQ(cl.config.llm_max_calls, c.max_calls) << c.name;
    }
    // The scale applies to the default as well: 120 s times 0.01 is 1200 ms.
    EXPECT_EQ(parse({"--time-scale", "0.01"}).config.timing.first_byte, std::chrono::milliseconds(1200));
}

TEST(Config, UsersLimitsDrainAndConnectionCapsHaveTheirDefaultsAndBounds)
{
    const Config d = parse({}).config;
    EXPECT_EQ(d.client_keys_file, "");
    // Zero means no limit for both user limits, so a gateway without these settings does not
    // restrict its users.
    EXPECT_EQ(d.user_rpm, 0u);
    EXPECT_EQ(d.user_daily_chars, 0u);
    EXPECT_EQ(d.timing.drain, std::chrono::seconds(120));
    EXPECT_EQ(d.timing.rate_window, std::chrono::minutes(1));
    EXPECT_EQ(d.max_connections, 1024u);
    EXPECT_EQ(d.max_connections_per_client, 512u);
    EXPECT_EQ(d.trusted_proxies, "");

    const Env env{{{"ONDREL_CLIENT_KEYS_FILE", "/etc/ondrel/keys"},
                   {"ONDREL_USER_RPM", "30"},
                   {"ONDREL_USER_DAILY_CHARS", "200000"},
                   {"ONDREL_DRAIN_SECONDS", "0"},
                   {"ONDREL_MAX_CONNECTIONS", "20000"},
                   {"ONDREL_MAX_CONNECTIONS_PER_CLIENT", "0"},
                   {"ONDREL_TRUSTED_PROXIES", "10.0.0.5, fd00::/8"}}};
    const Config c = parse({}, env).config;
    EXPECT_EQ(c.client_keys_file, "/etc/ondrel/keys");
    EXPECT_EQ(c.user_rpm, 30u);
    EXPECT_EQ(c.user_daily_chars, 200000u);
    // Zero is a real setting here, a drain without waiting, and must not fall back to the default
    // of 120 seconds.
    EXPECT_EQ(c.timing.drain, std::chrono::seconds(0));
    EXPECT_EQ(c.max_connections, 20000u);
    EXPECT_EQ(c.max_connections_per_client, 0u);
    // The proxy list is stored as written, blank after the comma included, yet its entries have
    // been checked during parsing: the bad table below has a host name refused.
    EXPECT_EQ(c.trusted_proxies, "10.0.0.5, fd00::/8");
    // The scale also works on a value given by flag: 5 s times 0.1 is 500 ms.
    EXPECT_EQ(parse({"--drain-seconds", "5", "--time-scale", "0.1"}).config.timing.drain,
              std::chrono::milliseconds(500));

    // Besides ranges, these rows hold the rules between the key flags: making or revoking a key
    // needs a keys file, an expiry date belongs to a new key, and making and revoking exclude each
    // other in one run.
    const struct
    {
        std::vector<std::string> args;
        const char *mentions;
    } bad[] = {
        {{"--user-rpm", "-1"}, "from 0 to 1000000"},
        {{"--user-rpm", "ten"}, "from 0 to 1000000"},
        {{"--user-daily-chars", "1e6"}, "from 0 to"},
        {{"--drain-seconds", "86401"}, "from 0 to 86400"},
        {{"--max-connections", "0"}, "from 1 to 1000000"},
        {{"--max-connections-per-client", "x"}, "from 0 to 1000000"},
        {{"--trusted-proxies", "10.0.0.1,lb.example"}, "\"lb.example\" is not an IP address"},
        {{"--new-key", "alice"}, "--new-key needs --client-keys-file"},
        {{"--new-key"}, "--new-key needs a user name"},
        {{"--revoke-key", "ba7816bf"}, "--revoke-key needs --client-keys-file"},
        {{"--revoke-key"}, "--revoke-key needs a key id"},
        {{"--key-expires", "2030-01-01", "--client-keys-file=/tmp/k"}, "--key-expires goes with --new-key"},
        {{"--new-key", "alice", "--key-expires"}, "--key-expires needs a date"},
        {{"--new-key", "alice", "--revoke-key", "ba7816bf", "--client-keys-file=/tmp/k"}, "two runs"},
    };
    for (const auto &b : bad) {
        const CommandLine cl = parse(b.args);
        ASSERT_EQ(cl.action, CommandLine::Action::Error) << b.args[0];
        EXPECT_NE(cl.message.find(b.mentions), std::string::npos) << cl.message;
    }
    // The key flags change the action instead of configuring a server: the caller receives the
    // name, the file and an expiry that is empty when none was given.
    const CommandLine nk = parse({"--new-key", "alice", "--client-keys-file=/tmp/k"});
    EXPECT_EQ(nk.action, CommandLine::Action::NewKey);
    EXPECT_EQ(nk.new_key_name, "alice");
    EXPECT_EQ(nk.config.client_keys_file, "/tmp/k");
    EXPECT_EQ(nk.key_expires, "");
    EXPECT_EQ(parse({"--new-key", "alice", "--key-expires=2030-01-01", "--client-keys-file=/tmp/k"}).key_expires,
              "2030-01-01");
    // The keys file comes before --revoke-key here and after --new-key above. Both orders work, so
    // the check that a file was given cannot be made while the flags are still being read one by
    // one.
    const CommandLine rk = parse({"--client-keys-file", "/tmp/k", "--revoke-key", "ba7816bf"});
    EXPECT_EQ(rk.action, CommandLine::Action::RevokeKey);
    EXPECT_EQ(rk.revoke_key, "ba7816bf");

    // The keys file is a client token as far as listening beyond loopback goes.
    Config open;
    open.listen_host = "0.0.0.0";
    // The refusal offers the keys file too, not only the service token that the validation test
    // looks for.
    EXPECT_NE(validate(open).find("ONDREL_CLIENT_KEYS_FILE"), std::string::npos);
    open.client_keys_file = "/etc/ondrel/keys";
    EXPECT_EQ(validate(open), "");
}

// Tests can run the real timeouts in a fraction of their time by this one factor. A limit left out
// of the scaling would keep its full length and stall them.
TEST(Config, TimeScaleShrinksEveryLimit)
{
    // The cap of 100 s is set in the same run and still comes out as 1 s, so the scale covers
    // values given by flag. Going back from the others, 250 ms stands for 25 s, 550 ms for 55 s
    // and 50 ms for 5 s.
    const Timing t = parse({"--time-scale", "0.01", "--max-call-seconds", "100"}).config.timing;
    EXPECT_EQ(t.translate_idle, std::chrono::milliseconds(250));
    EXPECT_EQ(t.chat_idle, std::chrono::milliseconds(550));
    EXPECT_EQ(t.commit_after, std::chrono::milliseconds(50));
    EXPECT_EQ(t.call_cap, std::chrono::seconds(1));
    EXPECT_EQ(t.client_timeout, std::chrono::seconds(1));
    // The whole --check's minute and a Redis command's second shrink too.
    EXPECT_EQ(t.check_bound, std::chrono::milliseconds(600));
    EXPECT_EQ(t.shared_command_timeout, std::chrono::milliseconds(10));
    // Zero would turn each limit into nothing and 1.5 would lengthen it, so both are refused, like
    // text that is not wholly a number.
    for (const char *bad : {"0", "1.5", "-1", "x", "0.5s"})
        EXPECT_EQ(parse({"--time-scale", bad}).action, CommandLine::Action::Error) << bad;
}

// The names are written out by hand on purpose of the check: a setting that disappears from the
// help text is noticed here, which a list taken from the settings table could not do.
TEST(Config, HelpNamesEveryVariableAndFlag)
{
    const std::string help = help_text();
    for (const char *name : {"ONDREL_GATEWAY_LISTEN",
                             "ONDREL_LLM_URL",
                             "ONDREL_LLM_MODEL",
                             "ONDREL_LLM_API_KEY",
                             "ONDREL_TRANSLATOR",
                             "ONDREL_LIBRETRANSLATE_URL",
                             "ONDREL_LIBRETRANSLATE_API_KEY",
                             "ONDREL_DEEPL_API_KEY",
                             "ONDREL_DEEPL_URL",
                             "ONDREL_SERVICE_TOKEN",
                             "--listen",
                             "--llm-url",
                             "--llm-model",
                             "--llm-api-key-file",
                             "--translator",
                             "--libretranslate-url",
                             "--libretranslate-api-key-file",
                             "--deepl-api-key-file",
                             "--deepl-url",
                             "--service-token-file",
                             "--version",
                             "ONDREL_MAX_CALL_SECONDS",
                             "--max-call-seconds",
                             "ONDREL_TIME_SCALE",
                             "--time-scale",
                             "ONDREL_FIRST_BYTE_SECONDS",
                             "--first-byte-seconds",
                             "ONDREL_LLM_PARALLEL",
                             "--llm-parallel",
                             "ONDREL_LLM_MAX_CALLS",
                             "--llm-max-calls",
                             "ONDREL_CLIENT_KEYS_FILE",
                             "--client-keys-file",
                             "--new-key NAME",
                             "--key-expires YYYY-MM-DD",
                             "--revoke-key ID",
                             "GET /usage",
                             "ONDREL_USER_RPM",
                             "ONDREL_USER_DAILY_CHARS",
                             "ONDREL_DRAIN_SECONDS",
                             "ONDREL_MAX_CONNECTIONS",
                             "ONDREL_MAX_CONNECTIONS_PER_CLIENT",
                             "ONDREL_TRUSTED_PROXIES",
                             "ONDREL_REDIS_URL",
                             "--redis-url"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

// The hosted vendors: one table row per credential, read like every other secret.
TEST(Config, HostedVendorCredentialsComeFromTheEnvironmentOrFilesOnly)
{
    const std::string help = help_text();
    size_t credentials = 0;
    // Goes through the registry, so a credential added to a vendor is tested here without a new
    // line. Settings that are no secrets, such as URLs and regions, are skipped.
    for (const Vendor *v : vendors())
        for (const VendorSetting &s : v->settings) {
            if (s.form != SettingForm::Secret)
                continue;
            SCOPED_TRACE(s.env);
            ++credentials;
            Env env;
            env.vars[s.env] = "from-env";
            const CommandLine from_env = parse({}, env);
            ASSERT_EQ(from_env.action, CommandLine::Action::Run);
            EXPECT_EQ(from_env.config.vendor_setting(s.env), "from-env");
            // Exactly one entry: the credential just set is listed, and the secrets left unset add
            // no empty strings, which would be useless to mask.
            EXPECT_EQ(from_env.config.secrets().size(), 1u) << "masked in replies and logs";

            TempFile file("  from-file\n");
            // The variable is still set in env, so this shows both that the file is read and
            // trimmed and that it wins.
            const CommandLine from_file = parse({s.flag, file.path()}, env);
            ASSERT_EQ(from_file.action, CommandLine::Action::Run) << s.flag;
            EXPECT_EQ(from_file.config.vendor_setting(s.env), "from-file") << s.flag;

            std::string bare = s.flag;
            // The length is fixed at the five characters of that ending, so each secret's flag
            // must end in it: "--deepl-api-key-file" becomes "--deepl-api-key".
            bare.resize(bare.size() - 5); // without "-file"
            const CommandLine refused = parse({bare + "=sk-secret"});
            EXPECT_EQ(refused.action, CommandLine::Action::Error) << bare;
            EXPECT_EQ(refused.message.find("sk-secret"), std::string::npos) << refused.message;
            EXPECT_NE(help.find(s.env), std::string::npos);
            EXPECT_NE(help.find(s.flag), std::string::npos);
        }
    // Without this the test would pass with nothing checked if the registry held no secret at all.
    EXPECT_GT(credentials, 0u);

    Env env;
    env.vars = {{"ONDREL_TRANSLATOR", "Tencent"},
                {"ONDREL_TENCENT_REGION", "ap-shanghai"},
                {"ONDREL_AZURE_REGION", "eastasia"},
                {"ONDREL_GOOGLE_URL", "http://127.0.0.1:1"},
                {"ONDREL_AZURE_URL", "http://127.0.0.1:2"},
                {"ONDREL_BAIDU_URL", "http://127.0.0.1:3"},
                {"ONDREL_TENCENT_URL", "http://127.0.0.1:4"},
                {"ONDREL_YOUDAO_URL", "http://127.0.0.1:5"}};
    // Two flags against variables that are set: youdao replaces Tencent, and westeurope replaces
    // eastasia. The Tencent region stays, since the choice of translator does not drop the
    // settings of other vendors.
    const CommandLine cl = parse({"--translator", "youdao", "--azure-region", "westeurope"}, env);
    ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.message;
    EXPECT_EQ(cl.config.translators, std::vector<std::string>{"youdao"});
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_TENCENT_REGION"), "ap-shanghai");
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_AZURE_REGION"), "westeurope");
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_GOOGLE_URL"), "http://127.0.0.1:1");
    EXPECT_EQ(cl.config.vendor_setting("ONDREL_YOUDAO_URL"), "http://127.0.0.1:5");
    // Accepted although no Youdao credential is set, so validate() does not report a missing
    // vendor key.
    EXPECT_EQ(validate(cl.config), "");

    Config bad_url = cl.config;
    bad_url.vendor_settings["ONDREL_BAIDU_URL"] = "ftp://example.com";
    EXPECT_NE(validate(bad_url).find("ONDREL_BAIDU_URL"), std::string::npos);
    Config bad_region = cl.config;
    // A line break inside a region could begin a header line of its own if the value were put into
    // a request header. The refusal must come from validate(), before any request is built.
    bad_region.vendor_settings["ONDREL_TENCENT_REGION"] = "ap-beijing\r\nX-Evil: 1";
    EXPECT_NE(validate(bad_region).find("region"), std::string::npos);
}

} // namespace
} // namespace ondrel::gw
