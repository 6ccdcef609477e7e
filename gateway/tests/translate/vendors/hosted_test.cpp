// The hosted translation engines (Google, Azure, Baidu, Tencent, Youdao) as the
// gateway drives them against fakes on loopback: what each request must carry
// for the real service to accept it (signatures recomputed here from the
// request as the vendor would, parameters, language codes), how each
// vendor's documented replies, good and bad, become the app's reply, and how
// a text over the per-request limit is split and joined.

#include "common/text.h"
#include "support/fake_upstream.h"
#include "support/watchdog.h"
#include "translate/signing.h"
#include "translate/vendors/azure.h"
#include "translate/vendors/baidu.h"
#include "translate/vendors/google.h"
#include "translate/vendors/tencent.h"
#include "translate/vendors/youdao.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <future>
#include <map>

namespace ondrel::gw::test {
namespace {

// ------------------------------------------------------------ vendor side
// Written from the vendors' descriptions, independently of the gateway's code.

std::string to_hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

std::string vendor_digest(const std::string &data, const EVP_MD *md, bool raw = false)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return raw ? std::string(reinterpret_cast<char *>(out), n) : to_hex(out, n);
}

std::string vendor_hmac(const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, sizeof out, &n);
    return std::string(reinterpret_cast<char *>(out), n);
}

// application/x-www-form-urlencoded as a server decodes it.
std::map<std::string, std::string> form(const std::string &body)
{
    auto decode = [](const std::string &s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        const size_t amp = std::min(body.find('&', pos), body.size());
        const std::string pair = body.substr(pos, amp - pos);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return out;
}

// Youdao's "input": the text itself up to 20 characters, else its first 10
// characters, its length and its last 10 characters (code points; the texts
// this is used for have no character outside the BMP).
std::string youdao_truncate(const std::string &q)
{
    std::vector<std::string> chars;
    for (size_t i = 0; i < q.size();) {
        size_t n = 1;
        while (i + n < q.size() && (static_cast<unsigned char>(q[i + n]) & 0xC0) == 0x80)
            ++n;
        chars.push_back(q.substr(i, n));
        i += n;
    }
    if (chars.size() <= 20)
        return q;
    std::string out;
    for (size_t i = 0; i < 10; ++i)
        out += chars[i];
    out += std::to_string(chars.size());
    for (size_t i = chars.size() - 10; i < chars.size(); ++i)
        out += chars[i];
    return out;
}

// TC3-HMAC-SHA256 as Tencent's server checks it, from the request as received.
std::string tencent_expected_authorization(const Recorded &r, const std::string &secret_id,
                                           const std::string &secret_key)
{
    // Header values go into the canonical request lower-cased.
    const auto lower = [](std::string v) {
        for (char &c : v)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v;
    };
    const std::string canonical = "POST\n/\n\ncontent-type:" + lower(r.header("Content-Type"))
        + "\nhost:" + lower(r.header("Host")) + "\nx-tc-action:" + lower(r.header("X-TC-Action"))
        + "\n\ncontent-type;host;x-tc-action\n" + vendor_digest(r.body, EVP_sha256());
    const long ts = std::stol(r.header("X-TC-Timestamp"));
    const std::time_t t = ts;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    const std::string scope = std::string(date) + "/tmt/tc3_request";
    const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(ts) + "\n" + scope + "\n"
        + vendor_digest(canonical, EVP_sha256());
    const std::string k = vendor_hmac(vendor_hmac(vendor_hmac("TC3" + secret_key, date), "tmt"), "tc3_request");
    const std::string raw = vendor_hmac(k, to_sign);
    const std::string sig = to_hex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
    return "TC3-HMAC-SHA256 Credential=" + secret_id + "/" + scope
        + ", SignedHeaders=content-type;host;x-tc-action, Signature=" + sig;
}

// ------------------------------------------------------------ the table

constexpr char kSalt[] = "1435660288";
constexpr int64_t kNow = 1551113065;

struct ErrorCase
{
    const char *name;
    Canned reply;
    int code;
    std::string msg_contains;
    bool engines_own_failure = false; // no answer to the text: a chain goes on
};

struct VendorCase
{
    const char *name;
    std::function<void(Config &, const std::string &url)> configure;
    std::function<Canned(const std::string &text)> ok;                          // the vendor's success reply
    std::function<std::string(const Recorded &)> sent_text;                     // the text a request carried
    std::function<void(const Recorded &, const std::string &app_target)> check; // what the vendor verifies
    std::vector<ErrorCase> errors;
    size_t limit;
    std::vector<std::string> secrets;
};

std::vector<VendorCase> hosted_vendors()
{
    std::vector<VendorCase> out;

    out.push_back(VendorCase{
        "google",
        [](Config &c, const std::string &url) {
            c.translators = {"google"};
            c.vendor_settings["ONDREL_GOOGLE_API_KEY"] = "AIzaG-key-0001";
            c.vendor_settings["ONDREL_GOOGLE_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{
                200,
                json{{"data", {{"translations", {{{"translatedText", text}, {"detectedSourceLanguage", "en"}}}}}}}
                    .dump()};
        },
        [](const Recorded &r) { return form(r.body)["q"]; },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/language/translate/v2");
            EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
            auto f = form(r.body);
            EXPECT_EQ(f["key"], "AIzaG-key-0001");
            EXPECT_EQ(f["target"], target == "zh-cn" ? "zh-CN" : "en");
            EXPECT_EQ(f["format"], "text");
            EXPECT_EQ(f.count("source"), 0u);
            EXPECT_EQ(r.target.find("AIzaG"), std::string::npos) << "key must stay out of the URL";
        },
        {
            {"invalid key",
             {400,
              R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","errors":[{"message":"API key not valid. Please pass a valid API key.","domain":"global","reason":"badRequest"}],"status":"INVALID_ARGUMENT"}})"},
             502,
             "upstream status 400: API key not valid"},
            {"daily quota",
             {403,
              R"({"error":{"code":403,"message":"Daily Limit Exceeded","errors":[{"message":"Daily Limit Exceeded","domain":"usageLimits","reason":"dailyLimitExceeded"}]}})"},
             429,
             "Daily Limit Exceeded"},
            {"rate limit",
             {429,
              R"({"error":{"code":429,"message":"Too many requests","errors":[{"reason":"rateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})"},
             429,
             "Too many requests"},
            {"API not enabled",
             {403,
              R"({"error":{"code":403,"message":"Cloud Translation API has not been used in project 1 before or it is disabled.","errors":[{"reason":"accessNotConfigured"}],"status":"PERMISSION_DENIED"}})"},
             502,
             "upstream status 403: Cloud Translation API"},
            {"key echoed back",
             {400, R"({"error":{"code":400,"message":"bad key AIzaG-key-0001"}})"},
             502,
             "bad key ***"},
            {"no translations", {200, R"({"data":{"translations":[]}})"}, 502, "translatedText", true},
            {"reasons that are not text",
             {403, R"({"error":{"code":403,"message":"denied","errors":[{"reason":5},{"reason":null},"x",[]]}})"},
             502,
             "denied"},
        },
        kGoogleMaxChars,
        {"AIzaG-key-0001"}});

    out.push_back(VendorCase{
        "azure",
        [](Config &c, const std::string &url) {
            c.translators = {"azure"};
            c.vendor_settings["ONDREL_AZURE_KEY"] = "az-key-0002";
            c.vendor_settings["ONDREL_AZURE_REGION"] = "eastasia";
            c.vendor_settings["ONDREL_AZURE_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{200,
                          json::array({{{"detectedLanguage", {{"language", "en"}, {"score", 1.0}}},
                                        {"translations", {{{"text", text}, {"to", "zh-Hans"}}}}}})
                              .dump()};
        },
        [](const Recorded &r) {
            const json j = r.json_body();
            return j.is_array() && j.size() == 1 ? j[0].value("Text", "") : "<not one [{Text}]>";
        },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/translate");
            EXPECT_EQ(r.target, "/translate?api-version=3.0&to=" + std::string(target == "zh-cn" ? "zh-Hans" : "en"));
            EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), "az-key-0002");
            EXPECT_EQ(r.header("Ocp-Apim-Subscription-Region"), "eastasia");
            EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u);
        },
        {
            {"invalid key",
             {401,
              R"({"error":{"code":401000,"message":"The request is not authorized because credentials are missing or invalid."}})"},
             502,
             "upstream status 401: The request is not authorized"},
            {"free quota used up",
             {403,
              R"({"error":{"code":403001,"message":"The operation is not allowed because the subscription has exceeded its free quota."}})"},
             429,
             "exceeded its free quota"},
            {"rate limit",
             {429,
              R"({"error":{"code":429001,"message":"The server rejected the request because the client has exceeded request limits."}})"},
             429,
             "exceeded request limits"},
            {"text too long",
             {400, R"({"error":{"code":400050,"message":"The input text is too long."}})"},
             502,
             "too long"},
            {"empty array", {200, "[]"}, 502, "translations[0].text", true},
            {"translations not a list", {200, R"([{"translations":{"text":"x"}}])"}, 502, "translations[0].text", true},
            {"quota code as text",
             {403, R"({"error":{"code":"403001","message":"exceeded its free quota"}})"},
             429,
             "free quota"},
            {"code null", {400, R"({"error":{"code":null,"message":"bad input"}})"}, 502, "bad input"},
        },
        kAzureMaxChars,
        {"az-key-0002"}});

    out.push_back(VendorCase{
        "baidu",
        [](Config &c, const std::string &url) {
            c.translators = {"baidu"};
            c.vendor_settings["ONDREL_BAIDU_APPID"] = "2015063000000001";
            c.vendor_settings["ONDREL_BAIDU_SECRET"] = "12345678";
            c.vendor_settings["ONDREL_BAIDU_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{200,
                          json{{"from", "en"}, {"to", "zh"}, {"trans_result", {{{"src", "x"}, {"dst", text}}}}}.dump()};
        },
        [](const Recorded &r) { return form(r.body)["q"]; },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/api/trans/vip/translate");
            EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
            auto f = form(r.body);
            EXPECT_EQ(f["from"], "auto");
            EXPECT_EQ(f["to"], target == "zh-cn" ? "zh" : "en");
            EXPECT_EQ(f["appid"], "2015063000000001");
            EXPECT_EQ(f["salt"], kSalt);
            EXPECT_EQ(f["sign"], vendor_digest(f["appid"] + f["q"] + f["salt"] + "12345678", EVP_md5()));
        },
        {
            {"wrong sign",
             {200, R"({"error_code":"54001","error_msg":"Invalid Sign"})"},
             502,
             "Baidu error 54001: Invalid Sign"},
            {"access frequency", {200, R"({"error_code":"54003","error_msg":"Invalid Access Limit"})"}, 429, "54003"},
            {"balance used up", {200, R"({"error_code":"54004","error_msg":"Please recharge"})"}, 429, "54004"},
            {"unauthorized user", {200, R"({"error_code":"52003","error_msg":"UNAUTHORIZED USER"})"}, 502, "52003"},
            {"language direction", {200, R"({"error_code":"58001","error_msg":"INVALID_TO_PARAM"})"}, 502, "58001"},
            {"numeric code", {200, R"({"error_code":54003,"error_msg":"Invalid Access Limit"})"}, 429, "54003"},
            {"engine timed out", {200, R"({"error_code":"52001","error_msg":"TIMEOUT"})"}, 504, "52001", true},
            {"engine system error", {200, R"({"error_code":"52002","error_msg":"SYSTEM ERROR"})"}, 502, "52002", true},
            {"no trans_result", {200, R"({"from":"en","to":"zh"})"}, 502, "trans_result", true},
            {"message null", {200, R"({"error_code":"54001","error_msg":null})"}, 502, "Baidu error 54001"},
            {"message a number", {200, R"({"error_code":"54001","error_msg":7})"}, 502, "Baidu error 54001"},
            {"dst not text", {200, R"({"trans_result":[{"src":"x","dst":1}]})"}, 502, "without dst", true},
        },
        kBaiduMaxBytes,
        {"2015063000000001", "12345678"}});

    out.push_back(VendorCase{
        "tencent",
        [](Config &c, const std::string &url) {
            c.translators = {"tencent"};
            c.vendor_settings["ONDREL_TENCENT_SECRET_ID"] = "AKIDtest0004";
            c.vendor_settings["ONDREL_TENCENT_SECRET_KEY"] = "tc-secret-0004";
            c.vendor_settings["ONDREL_TENCENT_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{
                200,
                json{{"Response", {{"TargetText", text}, {"Source", "en"}, {"Target", "zh"}, {"RequestId", "r-1"}}}}
                    .dump()};
        },
        [](const Recorded &r) { return r.json_body().value("SourceText", std::string("<none>")); },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/");
            EXPECT_EQ(r.header("X-TC-Action"), "TextTranslate");
            EXPECT_EQ(r.header("X-TC-Version"), "2018-03-21");
            EXPECT_EQ(r.header("X-TC-Region"), "ap-beijing");
            EXPECT_EQ(r.header("X-TC-Timestamp"), std::to_string(kNow));
            const json b = r.json_body();
            EXPECT_EQ(b["Source"], "auto");
            EXPECT_EQ(b["Target"], target == "zh-cn" ? "zh" : "en");
            EXPECT_EQ(b["ProjectId"], 0);
            EXPECT_EQ(r.header("Authorization"), tencent_expected_authorization(r, "AKIDtest0004", "tc-secret-0004"));
        },
        {
            {"bad signature",
             {200,
              R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure","Message":"The provided credentials could not be validated."},"RequestId":"r"}})"},
             502,
             "AuthFailure.SignatureFailure"},
            {"rate limit",
             {200,
              R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"Your current request times equals to 6 in a second"},"RequestId":"r"}})"},
             429,
             "RequestLimitExceeded"},
            {"free amount used up",
             {200,
              R"({"Response":{"Error":{"Code":"FailedOperation.NoFreeAmount","Message":"free amount used up"},"RequestId":"r"}})"},
             429,
             "NoFreeAmount"},
            {"text too long",
             {200,
              R"({"Response":{"Error":{"Code":"UnsupportedOperation.TextTooLong","Message":"text too long"},"RequestId":"r"}})"},
             502,
             "TextTooLong"},
            {"internal error",
             {200, R"({"Response":{"Error":{"Code":"InternalError","Message":"internal error"},"RequestId":"r"}})"},
             502,
             "InternalError",
             true},
            {"internal back-end error",
             {200,
              R"({"Response":{"Error":{"Code":"InternalError.BackendTimeout","Message":"timeout"},"RequestId":"r"}})"},
             502,
             "InternalError.BackendTimeout",
             true},
            {"no TargetText", {200, R"({"Response":{"RequestId":"r"}})"}, 502, "TargetText", true},
            {"code a number, message null",
             {200, R"({"Response":{"Error":{"Code":5,"Message":null},"RequestId":"r"}})"},
             502,
             "Tencent error 5"},
            {"message an object",
             {200, R"({"Response":{"Error":{"Code":"FailedOperation","Message":{"x":1}},"RequestId":"r"}})"},
             502,
             "FailedOperation"},
        },
        kTencentMaxChars,
        {"AKIDtest0004", "tc-secret-0004"}});

    out.push_back(VendorCase{
        "youdao",
        [](Config &c, const std::string &url) {
            c.translators = {"youdao"};
            c.vendor_settings["ONDREL_YOUDAO_APP_KEY"] = "yd-app-0005";
            c.vendor_settings["ONDREL_YOUDAO_APP_SECRET"] = "yd-secret-0005";
            c.vendor_settings["ONDREL_YOUDAO_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{200,
                          json{{"errorCode", "0"}, {"query", "x"}, {"translation", {text}}, {"l", "en2zh-CHS"}}.dump()};
        },
        [](const Recorded &r) { return form(r.body)["q"]; },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/api");
            auto f = form(r.body);
            EXPECT_EQ(f["from"], "auto");
            EXPECT_EQ(f["to"], target == "zh-cn" ? "zh-CHS" : "en");
            EXPECT_EQ(f["appKey"], "yd-app-0005");
            EXPECT_EQ(f["signType"], "v3");
            EXPECT_EQ(f["salt"], kSalt);
            EXPECT_EQ(f["curtime"], std::to_string(kNow));
            EXPECT_EQ(f["sign"],
                      vendor_digest(f["appKey"] + youdao_truncate(f["q"]) + f["salt"] + f["curtime"] + "yd-secret-0005",
                                    EVP_sha256()));
        },
        {
            {"invalid app key", {200, R"({"errorCode":"108"})"}, 502, "Youdao errorCode 108"},
            {"signature", {200, R"({"errorCode":"202"})"}, 502, "202"},
            {"access frequency", {200, R"({"errorCode":"411"})"}, 429, "411"},
            {"account in arrears", {200, R"({"errorCode":"401"})"}, 429, "401"},
            {"text too long", {200, R"({"errorCode":"103"})"}, 502, "103"},
            {"no errorCode", {200, R"({"translation":["x"]})"}, 502, "missing", true},
            {"errorCode a list", {200, R"({"errorCode":[1]})"}, 502, "missing", true},
            {"translation not text", {200, R"({"errorCode":"0","translation":[1]})"}, 502, "not text", true},
            {"query failed", {200, R"({"errorCode":"302"})"}, 502, "302", true},
            {"server exception", {200, R"({"errorCode":"303"})"}, 502, "303", true},
        },
        kYoudaoMaxChars,
        {"yd-app-0005", "yd-secret-0005"}});
    return out;
}

Config vendor_config(const VendorCase &e, const FakeUpstream &fake)
{
    Config c = test_config();
    c.signing_salt = [] { return std::string(kSalt); };
    c.signing_time = [] { return kNow; };
    e.configure(c, fake.url());
    return c;
}

json translate(RunningGateway &gw, const std::string &content, const std::string &target = "zh-cn")
{
    const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", target}});
    return r ? reply_json(r) : json{{"code", -1}};
}

// Polls `ok` until it holds or `bound` passes; the bound only ends a failing test.
bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ------------------------------------------------------------ tests

TEST(HostedVendors, RequestsCarryWhatTheVendorChecks)
{
    // Short, exactly 20 characters, over 20 with multi-byte characters (Youdao's
    // signature input changes form at 20; Baidu signs the raw UTF-8).
    const std::string contents[] = {"Hello, world", "abcdefghijklmnopqrst",
                                    "第一行 line one\n第二行 with \"quotes\" & more text"};
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        for (const std::string target : {"zh-cn", "en"}) {
            for (const std::string &content : contents) {
                fake.respond(e.ok("T"));
                const json reply = translate(gw, content, target);
                EXPECT_EQ(reply, (json{{"code", 200}, {"msg", {{"translatedText", "T"}}}})) << e.name;
                ASSERT_EQ(fake.count() > 0, true) << e.name;
                const Recorded r = fake.last();
                EXPECT_EQ(e.sent_text(r), content) << e.name;
                SCOPED_TRACE(std::string(e.name) + " " + target + " " + content);
                e.check(r, target);
            }
        }
    }
}

TEST(HostedVendors, ErrorRepliesMapToTheGatewaysCodesWithoutSecrets)
{
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        for (const ErrorCase &k : e.errors) {
            fake.respond(k.reply);
            const json reply = translate(gw, "x");
            EXPECT_EQ(reply["code"], k.code) << e.name << " " << k.name;
            ASSERT_TRUE(reply["msg"].is_string()) << e.name << " " << k.name;
            const std::string msg = reply["msg"];
            EXPECT_NE(msg.find(k.msg_contains), std::string::npos) << e.name << " " << k.name << ": " << msg;
            for (const std::string &secret : e.secrets)
                EXPECT_EQ(msg.find(secret), std::string::npos) << e.name << " " << k.name << ": " << msg;
        }
        // Not reachable at all: 502 naming where it looked.
        Config c = vendor_config(e, fake);
        e.configure(c, "http://127.0.0.1:1");
        RunningGateway gone(c);
        const json reply = translate(gone, "x");
        EXPECT_EQ(reply["code"], 502) << e.name;
        EXPECT_NE(reply["msg"].get<std::string>().find("cannot reach"), std::string::npos) << e.name;
    }
}

TEST(HostedVendors, AChainGoesOnOnlyWhenTheEngineGaveNoAnswerOfItsOwn)
{
    // Vendors that report every error inside a 200: their own time-outs and
    // system errors, rate limits and quotas hand the text to the next engine;
    // a bad key or an unsupported text is the answer.
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake, next;
        Config c = vendor_config(e, fake);
        c.translators.push_back("libretranslate");
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = next.url();
        c.timing.breaker_failures = 1000; // every row reaches the engine
        c.cache_bytes = 0;
        RunningGateway gw(c);
        for (const ErrorCase &k : e.errors) {
            fake.respond(k.reply);
            next.respond({200, json{{"translatedText", "from the next engine"}}.dump()});
            const json reply = translate(gw, "x");
            if (k.engines_own_failure || k.code == 429)
                EXPECT_EQ(reply, (json{{"code", 200}, {"msg", {{"translatedText", "from the next engine"}}}}))
                    << e.name << " " << k.name;
            else
                EXPECT_EQ(reply["code"], k.code) << e.name << " " << k.name;
        }
    }
}

TEST(HostedVendors, AmpersandAndAngleBracketReachTheUserAsTheEngineWroteThem)
{
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        fake.respond(e.ok("R&D <b> &amp; 5 < 6"));
        const json reply = translate(gw, "R&D <b> &amp; 5 < 6");
        // The gateway's one escape for the app; nothing else added or removed.
        EXPECT_EQ(reply["msg"]["translatedText"], "R&amp;D <b> &amp;amp; 5 < 6") << e.name;
        EXPECT_EQ(e.sent_text(fake.last()), "R&D <b> &amp; 5 < 6") << e.name;
    }
}

TEST(HostedVendors, LongTextIsSplitAtParagraphsAndJoinedInOrder)
{
    for (const VendorCase &e : hosted_vendors()) {
        // Two paragraphs that fit one request each, but not together.
        const size_t each = e.limit * 2 / 3;
        const std::string first(each - 1, 'a'), second(each - 1, 'b');
        const std::string content = first + ".\n\n" + second + ".";
        FakeUpstream fake;
        fake.script({e.ok("ONE"), e.ok("TWO")});
        Config c = vendor_config(e, fake);
        c.max_content_chars = 4 * e.limit; // past the app's limit: the split is what is tried here
        RunningGateway gw(c);
        const json reply = translate(gw, content);
        EXPECT_EQ(reply["msg"]["translatedText"], "ONE\n\nTWO") << e.name;
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2u) << e.name;
        EXPECT_EQ(e.sent_text(requests[0]), first + ".") << e.name;
        EXPECT_EQ(e.sent_text(requests[1]), second + ".") << e.name;
        SCOPED_TRACE(e.name);
        e.check(requests[1], "zh-cn"); // each part signed on its own
    }
}

TEST(HostedVendors, AFailedPartFailsTheWholeTextAndStopsThere)
{
    const VendorCase e = hosted_vendors()[2]; // baidu: errors arrive as status 200
    const std::string para(4000, 'p');
    FakeUpstream fake;
    fake.script({e.ok("ONE"), {200, R"({"error_code":"54004","error_msg":"Please recharge"})"}, e.ok("THREE")});
    Config c = vendor_config(e, fake);
    c.max_content_chars = 3 * para.size() + 2;
    RunningGateway gw(c);
    const json reply = translate(gw, para + "\n" + para + "\n" + para);
    EXPECT_EQ(reply["code"], 429);
    EXPECT_EQ(fake.count(), 2u);
}

TEST(HostedVendors, ARateLimitThatPassesIsWaitedOutAndThePartSentAgain)
{
    // Each row: the vendor refuses part 2 of a 3-part text once. A limit its
    // documents say passes is waited out and only that part goes again; one
    // that does not pass fails the text (a chain then tries the next vendor).
    const struct
    {
        size_t vendor; // in hosted_vendors()
        Canned refusal;
        int code;
        size_t requests;
    } cases[] = {
        {2, {200, R"({"error_code":"54003","error_msg":"Invalid Access Limit"})"}, 200, 4},
        {2, {200, R"({"error_code":"54005","error_msg":"Long Query Too Frequently"})"}, 200, 4},
        {2, {200, R"({"error_code":"54004","error_msg":"Please recharge"})"}, 429, 2},
        {3,
         {200, R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"too many"},"RequestId":"r"}})"},
         200,
         4},
        {3,
         {200, R"({"Response":{"Error":{"Code":"FailedOperation.NoFreeAmount","Message":"used up"},"RequestId":"r"}})"},
         429,
         2},
        {4, {200, R"({"errorCode":"411"})"}, 200, 4},
        {4, {200, R"({"errorCode":"401"})"}, 429, 2},
    };
    for (const auto &c : cases) {
        const VendorCase e = hosted_vendors()[c.vendor];
        SCOPED_TRACE(std::string(e.name) + " " + c.refusal.body);
        const std::string para(e.limit * 2 / 3, 'p'); // one part per paragraph
        const std::string text = para + "\n" + para + "\n" + para;
        FakeUpstream fake;
        fake.script({e.ok("ONE"), c.refusal, e.ok("TWO"), e.ok("THREE")});
        Config cfg = vendor_config(e, fake);
        cfg.max_content_chars = text.size();
        RunningGateway gw(cfg);
        const json reply = translate(gw, text);
        EXPECT_EQ(reply["code"], c.code) << reply.dump();
        EXPECT_EQ(fake.count(), c.requests);
        if (c.code == 200) {
            EXPECT_EQ(reply["msg"]["translatedText"], "ONE\nTWO\nTHREE");
            EXPECT_EQ(e.sent_text(fake.requests()[2]), para) << "the refused part, once more";
        }
    }
}

TEST(HostedVendors, RequestsAreSpacedToTheVendorsDocumentedRate)
{
    // Baidu's standard plan allows one request per second, Tencent's
    // TextTranslate five; the time scale makes each gap 100 ms or more.
    const struct
    {
        size_t vendor;
        std::map<std::string, std::string> settings;
        double scale;
        std::chrono::milliseconds gap;
    } cases[] = {
        {2, {}, 0.1, 100ms},
        {2, {{"ONDREL_BAIDU_QPS", "0.5"}}, 0.1, 200ms},
        {3, {}, 0.5, 100ms},
    };
    for (const auto &c : cases) {
        const VendorCase e = hosted_vendors()[c.vendor];
        SCOPED_TRACE(e.name);
        const std::string para(e.limit * 2 / 3, 'p'); // one part per paragraph
        const std::string text = para + "\n" + para + "\n" + para;
        FakeUpstream fake;
        fake.respond(e.ok("T"));
        Config cfg = vendor_config(e, fake);
        for (const auto &s : c.settings)
            cfg.vendor_settings[s.first] = s.second;
        cfg.timing.scale = c.scale;
        cfg.max_content_chars = text.size();
        RunningGateway gw(cfg);
        // The k-th request cannot go out before k slots after the first text
        // was asked for, however late the machine runs anything: a request
        // that arrives earlier was sent out of turn. (Gaps between arrivals
        // prove nothing: one late arrival and the next on time shrink them.)
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(translate(gw, text)["code"], 200);
        // A second text takes the vendor's next slot, not one of its own.
        EXPECT_EQ(translate(gw, "a second text")["code"], 200);
        const std::vector<Recorded> sent = fake.requests();
        ASSERT_EQ(sent.size(), 4u);
        // Spaced a tenth wider than the plan's rate, for the network's jitter.
        for (size_t k = 0; k < sent.size(); ++k)
            EXPECT_GE(sent[k].at - asked, static_cast<long>(k) * c.gap * 11 / 10 - 1ms) << k;
    }
}

// Every way a call can be let go while it waits for the vendor (its slot, or a
// rate limit's documented wait): the gateway goes on serving and stops when
// told. A lock held across the cancel used to lock the gateway for good.
TEST(HostedVendors, ACallLetGoWhileItWaitsForTheVendorLeavesTheGatewayServing)
{
    const Watchdog dog(60s);
    const VendorCase e = hosted_vendors()[2]; // baidu: one request a second
    enum class Wait { Slot, RateLimit };
    enum class End { ClientLeaves, GatewayStops, ClientLeavesWhileDraining };
    const struct
    {
        const char *name;
        Wait wait;
        End end;
    } cases[] = {
        {"the caller leaves while queued", Wait::Slot, End::ClientLeaves},
        {"the caller leaves during a rate limit's wait", Wait::RateLimit, End::ClientLeaves},
        {"the gateway stops with a text queued", Wait::Slot, End::GatewayStops},
        {"the gateway stops during a rate limit's wait", Wait::RateLimit, End::GatewayStops},
        {"the caller leaves while the gateway drains", Wait::Slot, End::ClientLeavesWhileDraining},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream fake;
        if (c.wait == Wait::RateLimit)
            fake.script({{200, R"({"error_code":"54003","error_msg":"Invalid Access Limit"})"}, e.ok("T")});
        else
            fake.respond(e.ok("T"));
        Config cfg = vendor_config(e, fake);
        cfg.timing.scale = 1; // a second between requests, a second's wait after 54003
        RunningGateway gw(cfg);
        if (c.wait == Wait::Slot) {
            ASSERT_EQ(translate(gw, "the first text takes the slot")["code"], 200);
        }
        // The call that waits, from a client that may give up.
        auto waiting = std::async(std::launch::async, [&gw, leaves = c.end != End::GatewayStops] {
            httplib::Client client("127.0.0.1", gw.port());
            client.set_read_timeout(leaves ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000));
            return static_cast<bool>(client.Post(
                "/gcloud/translate", json{{"content", "waits"}, {"target", "en"}}.dump(), "application/json"));
        });
        ASSERT_TRUE(wait_until([&] { return gw.gateway().in_flight() == 1; }, 10s));
        if (c.end == End::ClientLeavesWhileDraining)
            gw.gateway().drain();
        if (c.end == End::GatewayStops) {
            gw.gateway().stop(); // returns: nothing is left locked
            EXPECT_FALSE(waiting.get());
            continue;
        }
        EXPECT_FALSE(waiting.get()); // it gave up
        EXPECT_TRUE(wait_until([&] { return gw.gateway().in_flight() == 0; }, 10s));
        if (c.end == End::ClientLeaves) {
            // Still serving, and the vendor's next slot is free for the next text.
            EXPECT_EQ(gw.get("/healthz")->status, 200);
            EXPECT_EQ(translate(gw, "the next text")["code"], 200);
        }
        EXPECT_TRUE(wait_until([&] { return gw.gateway().timers_pending() == 0; }, 10s));
    }
}

TEST(HostedVendors, ATextTheRateCannotServeInTimeIsRefusedAsBusyWithWhenToComeBack)
{
    // One request every ten seconds (eleven with the margin), and a part
    // waits at most three: the second text's turn lies beyond what it may wait.
    const VendorCase e = hosted_vendors()[2]; // baidu
    FakeUpstream fake;
    fake.respond(e.ok("T"));
    Config cfg = vendor_config(e, fake);
    cfg.timing.scale = 1;
    cfg.vendor_settings["ONDREL_BAIDU_QPS"] = "0.1";
    RunningGateway gw(cfg);
    ASSERT_EQ(translate(gw, "the first text")["code"], 200);
    std::vector<long> waits;
    for (int i = 0; i < 2; ++i) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", "one more"}, {"target", "en"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 429);
        EXPECT_NE(reply_json(r)["msg"].get<std::string>().find("busy"), std::string::npos) << r->body;
        ASSERT_TRUE(r->has_header("Retry-After"));
        waits.push_back(std::stol(r->get_header_value("Retry-After")));
        EXPECT_GE(waits.back(), 1);
        EXPECT_LE(waits.back(), 12);
    }
    // A refused text gave its turn back: the queue did not grow.
    EXPECT_LE(waits[1], waits[0]);
    EXPECT_EQ(fake.count(), 1u);
}

TEST(HostedVendors, YoudaoSignatureRefusedForAnEmojiIsSignedTheOtherWay)
{
    // Youdao does not say whether "characters" are UTF-16 units or code
    // points; they differ only with characters outside the BMP.
    const VendorCase e = hosted_vendors()[4];
    const std::string text = "Smile \U0001F600 at the end of a long sentence";
    const auto sign = [](const Recorded &r, const std::string &input) {
        auto f = form(r.body);
        return vendor_digest(f["appKey"] + input + f["salt"] + f["curtime"] + "yd-secret-0005", EVP_sha256());
    };
    // UTF-16: 38 units; code points: 37.
    const std::string utf16_input = "Smile \U0001F600 a38g sentence";
    const std::string code_point_input = "Smile \U0001F600 at37g sentence";
    {
        FakeUpstream fake;
        fake.script({{200, R"({"errorCode":"202"})"}, e.ok("T")});
        RunningGateway gw(vendor_config(e, fake));
        EXPECT_EQ(translate(gw, text), (json{{"code", 200}, {"msg", {{"translatedText", "T"}}}}));
        ASSERT_EQ(fake.count(), 2u);
        EXPECT_EQ(form(fake.requests()[0].body)["sign"], sign(fake.requests()[0], utf16_input));
        EXPECT_EQ(form(fake.requests()[1].body)["sign"], sign(fake.requests()[1], code_point_input));
    }
    {
        // Refused both ways (a wrong secret): the refusal is the answer.
        FakeUpstream fake;
        fake.respond({200, R"({"errorCode":"202"})"});
        RunningGateway gw(vendor_config(e, fake));
        EXPECT_EQ(translate(gw, text)["code"], 502);
        EXPECT_EQ(fake.count(), 2u);
        // Without such a character both readings agree: no second try.
        EXPECT_EQ(translate(gw, "a plain sentence that is over twenty characters")["code"], 502);
        EXPECT_EQ(fake.count(), 3u);
    }
}

TEST(HostedVendors, MissingCredentialsAnswer503NamingTheVariable)
{
    const struct
    {
        const char *vendor;
        std::function<void(Config &)> partial;
        const char *missing;
    } cases[] = {
        {"google", [](Config &) {}, "ONDREL_GOOGLE_API_KEY"},
        {"azure", [](Config &) {}, "ONDREL_AZURE_KEY"},
        {"baidu", [](Config &c) { c.vendor_settings["ONDREL_BAIDU_APPID"] = "1"; }, "ONDREL_BAIDU_SECRET"},
        {"tencent", [](Config &c) { c.vendor_settings["ONDREL_TENCENT_SECRET_KEY"] = "k"; },
         "ONDREL_TENCENT_SECRET_ID"},
        {"youdao", [](Config &c) { c.vendor_settings["ONDREL_YOUDAO_APP_KEY"] = "k"; }, "ONDREL_YOUDAO_APP_SECRET"},
    };
    for (const auto &c : cases) {
        Config config = test_config();
        config.translators = {c.vendor};
        c.partial(config);
        RunningGateway gw(config);
        const json reply = translate(gw, "x");
        EXPECT_EQ(reply["code"], 503) << c.missing;
        EXPECT_NE(reply["msg"].get<std::string>().find(c.missing), std::string::npos) << reply.dump();
    }
}

TEST(HostedVendors, BaiduLinesComeBackAsOneResultEachAndAreJoined)
{
    // Baidu answers each line with text on its own and leaves blank lines out; the
    // paragraphs the user wrote must stay where they were.
    const struct
    {
        const char *name;
        std::string content;
        std::vector<std::pair<std::string, std::string>> results; // src, dst
        std::string expected;
    } cases[] = {
        {"two lines", "第一行\n第二行", {{"第一行", "line one"}, {"第二行", "line two"}}, "line one\nline two"},
        {"blank line between paragraphs left out",
         "第一段\n\n第二段",
         {{"第一段", "one"}, {"第二段", "two"}},
         "one\n\ntwo"},
        {"several blank lines, one with spaces, a trailing line break",
         "甲\n\n  \n乙\n",
         {{"甲", "A"}, {"乙", "B"}},
         "A\n\n  \nB\n"},
        {"blank lines answered as empty entries", "甲\n\n乙", {{"甲", "A"}, {"", ""}, {"乙", "B"}}, "A\n\nB"},
        {"counts that fit neither way are joined in order", "甲\n乙\n丙", {{"甲乙", "AB"}, {"丙", "C"}}, "AB\nC"},
    };
    const VendorCase e = hosted_vendors()[2];
    ASSERT_STREQ(e.name, "baidu");
    FakeUpstream fake;
    RunningGateway gw(vendor_config(e, fake));
    for (const auto &c : cases) {
        json results = json::array();
        for (const auto &[src, dst] : c.results)
            results.push_back({{"src", src}, {"dst", dst}});
        fake.respond({200, json{{"from", "zh"}, {"to", "en"}, {"trans_result", results}}.dump()});
        EXPECT_EQ(translate(gw, c.content, "en")["msg"]["translatedText"], c.expected) << c.name;
    }
}

TEST(HostedVendors, TencentRegionAndAzureWithoutRegion)
{
    FakeUpstream fake;
    const VendorCase tencent = hosted_vendors()[3];
    Config c = vendor_config(tencent, fake);
    c.vendor_settings["ONDREL_TENCENT_REGION"] = "ap-shanghai";
    {
        RunningGateway gw(c);
        fake.respond(tencent.ok("T"));
        translate(gw, "x");
        EXPECT_EQ(fake.last().header("X-TC-Region"), "ap-shanghai");
    }
    {
        // A host written in capitals is signed as the server reads it.
        Config upper = c;
        const std::string url = fake.url();
        upper.vendor_settings["ONDREL_TENCENT_URL"] = "http://LOCALHOST" + url.substr(url.rfind(':'));
        RunningGateway gw(upper);
        fake.respond(tencent.ok("T"));
        EXPECT_EQ(translate(gw, "x")["code"], 200);
        const Recorded r = fake.last();
        EXPECT_EQ(r.header("Host").rfind("LOCALHOST:", 0), 0u) << r.header("Host");
        EXPECT_EQ(r.header("Authorization"), tencent_expected_authorization(r, "AKIDtest0004", "tc-secret-0004"));
    }
    const VendorCase azure = hosted_vendors()[1];
    Config a = vendor_config(azure, fake);
    a.vendor_settings.erase("ONDREL_AZURE_REGION"); // a global resource needs no region header
    RunningGateway gw(a);
    fake.respond(azure.ok("T"));
    translate(gw, "x");
    EXPECT_FALSE(fake.last().headers.count("Ocp-Apim-Subscription-Region"));
}

// ------------------------------------------------------------ signing, pinned

TEST(VendorSigning, BaiduWorkedExampleFromItsDocumentation)
{
    // appid 2015063000000001, q "apple", salt 1435660288, key 12345678.
    EXPECT_EQ(baidu_sign("2015063000000001", "apple", "1435660288", "12345678"), "f89f9594663708c1605f3d736d01d2d4");
}

TEST(VendorSigning, YoudaoInputShortensLongTextsByCharacters)
{
    const struct
    {
        std::string q;
        std::string utf16, code_points; // the input as each reading gives it
    } cases[] = {
        {"", "", ""},
        {"hello", "hello", "hello"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},      // 20: unchanged
        {"abcdefghijklmnopqrstu", "abcdefghij21lmnopqrstu", "abcdefghij21lmnopqrstu"}, // 21
        // Characters, not bytes: 22 Chinese characters.
        {"一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑", "一二三四五六七八九十22丙丁戊己庚辛壬癸子丑",
         "一二三四五六七八九十22丙丁戊己庚辛壬癸子丑"},
        // An emoji is two UTF-16 units, one code point.
        {"abcdefghijklmnopqrs\U0001F600", "abcdefghij21lmnopqrs\U0001F600", "abcdefghijklmnopqrs\U0001F600"},
        {"\U0001F600bcdefghijklmnopqrstuvwxyz", "\U0001F600bcdefghi27qrstuvwxyz", "\U0001F600bcdefghij26qrstuvwxyz"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(youdao_input(c.q, YoudaoCount::Utf16Units), c.utf16) << c.q;
        EXPECT_EQ(youdao_input(c.q, YoudaoCount::CodePoints), c.code_points) << c.q;
    }
}

TEST(VendorSigning, Tc3CanonicalRequestOfTencentsWorkedExample)
{
    // The example of Tencent Cloud's "签名方法 v3" page (CVM DescribeInstances). Its
    // SecretKey is published masked, so the final signature cannot be recomputed; the
    // canonical request and the payload's hash can.
    Tc3Input in;
    in.secret_id = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******";
    in.secret_key = "Gu5t9xGARNpq86cd98joQYCN3*******";
    in.service = "cvm";
    in.host = "cvm.tencentcloudapi.com";
    in.action = "DescribeInstances";
    in.content_type = "application/json; charset=utf-8";
    in.payload = R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
    in.timestamp = 1551113065;
    EXPECT_EQ(tc3_canonical_request(in),
              "POST\n"
              "/\n"
              "\n"
              "content-type:application/json; charset=utf-8\n"
              "host:cvm.tencentcloudapi.com\n"
              "x-tc-action:describeinstances\n"
              "\n"
              "content-type;host;x-tc-action\n"
              "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
    const std::string auth = tc3_authorization(in);
    EXPECT_EQ(auth.rfind("TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******/2019-02-25/cvm/tc3_request, "
                         "SignedHeaders=content-type;host;x-tc-action, Signature=",
                         0),
              0u)
        << auth;
}

TEST(VendorSigning, Tc3DateIsTheUtcDayOfTheTimestamp)
{
    EXPECT_EQ(utc_date(1551113065), "2019-02-25");
    EXPECT_EQ(utc_date(1551139199), "2019-02-25"); // 23:59:59 UTC
    EXPECT_EQ(utc_date(1551139200), "2019-02-26");
}

} // namespace
} // namespace ondrel::gw::test
