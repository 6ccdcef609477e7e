// Youdao text translation (v3 signature): form POST to /api, signed with
// SHA-256(appKey + input + salt + curtime + appSecret). Errors come back with
// status 200 and an errorCode other than "0".
#include "translate/vendors/youdao.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string youdao_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-CHS" : "en";
}

namespace {

// Bytes and units of the character that starts at q[i].
size_t char_bytes(const std::string &q, size_t i)
{
    size_t n = 1;
    while (i + n < q.size() && (static_cast<unsigned char>(q[i + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

size_t char_units(size_t bytes, YoudaoCount count)
{
    return count == YoudaoCount::Utf16Units && bytes == 4 ? 2 : 1;
}

} // namespace

std::string youdao_input(const std::string &q, YoudaoCount count)
{
    size_t n = 0;
    for (size_t i = 0; i < q.size(); i += char_bytes(q, i))
        n += char_units(char_bytes(q, i), count);
    if (n <= 20)
        return q;
    // The first and the last 10 units; a character outside the BMP counted
    // as two units is one pair, never cut.
    size_t head = 0, seen = 0;
    while (head < q.size() && seen < 10) {
        seen += char_units(char_bytes(q, head), count);
        head += char_bytes(q, head);
    }
    size_t tail = q.size();
    seen = 0;
    while (tail > 0 && seen < 10) {
        --tail;
        while (tail > 0 && (static_cast<unsigned char>(q[tail]) & 0xC0) == 0x80)
            --tail;
        seen += char_units(char_bytes(q, tail), count);
    }
    return q.substr(0, head) + std::to_string(n) + q.substr(tail);
}

std::string youdao_sign(const std::string &app_key, const std::string &q, const std::string &salt,
                        const std::string &curtime, const std::string &app_secret, YoudaoCount count)
{
    return sha256_hex(app_key + youdao_input(q, count) + salt + curtime + app_secret);
}

namespace {

const char kUrl[] = "ONDREL_YOUDAO_URL";
const char kRate[] = "ONDREL_YOUDAO_QPS";
const char kAppKey[] = "ONDREL_YOUDAO_APP_KEY";
const char kAppSecret[] = "ONDREL_YOUDAO_APP_SECRET";

// 411 access frequency limited, 412 long requests too frequent, 401 account in arrears.
bool youdao_rate_or_quota(const std::string &code)
{
    return code == "411" || code == "412" || code == "401";
}

// 302 translation query failed, 303 other server error: worth another vendor.
bool youdao_server_error(const std::string &code)
{
    return code == "302" || code == "303";
}

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    const json j = parse_json(r.body);
    if (!j.is_object())
        return CallResult::bad_reply("upstream reply is not a JSON object");
    const std::string code = json_code(json_member(j, "errorCode"), "");
    // Every Youdao reply carries its errorCode.
    if (code.empty())
        return CallResult::bad_reply("Youdao errorCode missing");
    if (code != "0") {
        std::string reason = safe_reason("Youdao errorCode " + code, how.secrets);
        if (youdao_server_error(code))
            return CallResult::server_failure(502, std::move(reason));
        CallResult out = CallResult::failure(youdao_rate_or_quota(code) ? 429 : 502, std::move(reason));
        // 411/412: too frequent for now; no wait is documented, a second is the plan's unit.
        if (code == "411" || code == "412")
            out.resend_after = std::chrono::seconds(1);
        // 202: signature refused.
        if (code == "202" && how.other_signature_may_help) {
            out.resend_after = std::chrono::milliseconds(0);
            out.other_signature = true;
        }
        return out;
    }
    const json *lines = json_items(j, "translation");
    if (!lines)
        return CallResult::bad_reply("upstream reply lacks translation");
    CallResult out;
    for (size_t i = 0; i < lines->size(); ++i) {
        const json &line = (*lines)[i];
        if (!line.is_string())
            return CallResult::bad_reply("upstream reply has a translation that is not text");
        out.text += (i ? "\n" : "") + line.get<std::string>();
    }
    return out;
}

class YoudaoTranslator : public HostedTranslator
{
public:
    explicit YoudaoTranslator(VendorContext ctx)
        : HostedTranslator(std::move(ctx)),
          key_(ctx_.setting(kAppKey)),
          secret_(ctx_.setting(kAppSecret))
    {}

private:
    std::string probe_note() const override { return "app key set"; }

    std::shared_ptr<CallHandle> send_part(const TranslateRequest &request, const PartAttempt &attempt,
                                          CallObserver o) override
    {
        const std::string &part = request.content, &target = request.target;
        const std::string lang = youdao_target(target);
        // The documents do not say in what q's length and ends are counted;
        // its Java and JavaScript demos count UTF-16 units, its Python demo
        // code points. The two differ only with characters outside the BMP,
        // and a refused signature (202) is then signed the other way.
        const YoudaoCount count = attempt.other_signature ? YoudaoCount::CodePoints : YoudaoCount::Utf16Units;
        const bool readings_differ = youdao_input(part, YoudaoCount::Utf16Units)
            != youdao_input(part, YoudaoCount::CodePoints);
        const std::string salt = ctx_.signing.next_salt();
        const std::string curtime = std::to_string(ctx_.signing.now());
        const std::string body = form_encode({{"q", part},
                                              {"from", "auto"},
                                              {"to", lang},
                                              {"appKey", key_},
                                              {"salt", salt},
                                              {"sign", youdao_sign(key_, part, salt, curtime, secret_, count)},
                                              {"signType", "v3"},
                                              {"curtime", curtime}});
        auto secrets = ctx_.secrets;
        return vendor_post(
            ctx_, "/api", {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, body,
            std::move(o),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, part, readings_differ && !attempt.other_signature}](
                const BackendReply &r) { return read_reply(r, how); });
    }

    std::string key_;
    std::string secret_;
};

} // namespace

extern const Vendor youdao_vendor;
const Vendor youdao_vendor = [] {
    Vendor v;
    v.name = "youdao";
    v.label = "Youdao";
    v.settings = {
        {"--youdao-url", kUrl, "URL", "Youdao base URL (default {default}); requests go to URL/api.", SettingForm::Url},
        {"--youdao-qps", kRate, "N",
         "Requests per second sent to Youdao (default {default}, not paced: it documents no request rate).",
         SettingForm::Rate},
        {"--youdao-app-key-file", kAppKey, nullptr, "Youdao application ID (appKey).", SettingForm::Secret},
        {"--youdao-app-secret-file", kAppSecret, nullptr, "Youdao application secret.", SettingForm::Secret},
    };
    v.settings_note = "Youdao (有道智云): application ID and secret.";
    v.url_setting = kUrl;
    v.default_url = "https://openapi.youdao.com";
    v.required = {kAppKey, kAppSecret};
    v.make = make_translator<YoudaoTranslator>;
    v.part_limit = kYoudaoMaxChars;
    v.rate_setting = kRate;
    v.read_reply = read_reply;
    return v;
}();

} // namespace ondrel::gw
