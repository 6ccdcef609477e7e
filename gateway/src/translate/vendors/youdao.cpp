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

std::string youdao_input(const std::string &q)
{
    const size_t n = utf8_chars(q);
    if (n <= 20)
        return q;
    // Byte offsets of the 10th character from the start and from the end.
    size_t head = 0, seen = 0;
    while (head < q.size() && seen < 10) {
        ++head;
        while (head < q.size() && (static_cast<unsigned char>(q[head]) & 0xC0) == 0x80)
            ++head;
        ++seen;
    }
    size_t tail = q.size();
    seen = 0;
    while (tail > 0 && seen < 10) {
        --tail;
        while (tail > 0 && (static_cast<unsigned char>(q[tail]) & 0xC0) == 0x80)
            --tail;
        ++seen;
    }
    return q.substr(0, head) + std::to_string(n) + q.substr(tail);
}

std::string youdao_sign(const std::string &app_key, const std::string &q, const std::string &salt,
                        const std::string &curtime, const std::string &app_secret)
{
    return sha256_hex(app_key + youdao_input(q) + salt + curtime + app_secret);
}

namespace {

const char kUrl[] = "ONDREL_YOUDAO_URL";
const char kAppKey[] = "ONDREL_YOUDAO_APP_KEY";
const char kAppSecret[] = "ONDREL_YOUDAO_APP_SECRET";

// 411 access frequency limited, 412 long requests too frequent, 401 account in arrears.
bool youdao_rate_or_quota(const std::string &code)
{
    return code == "411" || code == "412" || code == "401";
}

// 302 translation query failed, 303 other server error: worth another engine.
bool youdao_server_error(const std::string &code)
{
    return code == "302" || code == "303";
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

    std::shared_ptr<CallHandle> send_part(const std::string &part, const std::string &target, CallObserver o) override
    {
        const std::string lang = youdao_target(target);
        const std::string salt = ctx_.signing.next_salt();
        const std::string curtime = std::to_string(ctx_.signing.now());
        const std::string body = form_encode({{"q", part},
                                              {"from", "auto"},
                                              {"to", lang},
                                              {"appKey", key_},
                                              {"salt", salt},
                                              {"sign", youdao_sign(key_, part, salt, curtime, secret_)},
                                              {"signType", "v3"},
                                              {"curtime", curtime}});
        auto secrets = ctx_.secrets;
        return vendor_post(
            ctx_, "/api", {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, body,
            std::move(o), [secrets](const BackendReply &r) {
                const json j = parse_json(r.body);
                if (!j.is_object())
                    return CallResult::bad_reply("upstream reply is not a JSON object");
                const std::string code = json_code(json_member(j, "errorCode"), "");
                // Every Youdao reply carries its errorCode.
                if (code.empty())
                    return CallResult::bad_reply("Youdao errorCode missing");
                if (code != "0") {
                    std::string reason = safe_reason("Youdao errorCode " + code, secrets);
                    if (youdao_server_error(code))
                        return CallResult::server_failure(502, std::move(reason));
                    return CallResult::failure(youdao_rate_or_quota(code) ? 429 : 502, std::move(reason));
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
            });
    }

    std::string key_;
    std::string secret_;
};

} // namespace

namespace {

std::unique_ptr<Translator> make(const VendorContext &ctx, std::string *)
{
    return std::make_unique<YoudaoTranslator>(ctx);
}

} // namespace

extern const Vendor youdao_vendor;
const Vendor youdao_vendor{
    "youdao",
    "Youdao",
    {
        {"--youdao-url", kUrl, "URL", "Youdao base URL (default https://openapi.youdao.com); requests go to URL/api.",
         SettingForm::Url},
        {"--youdao-app-key-file", kAppKey, nullptr, "Youdao application ID (appKey).", SettingForm::Secret},
        {"--youdao-app-secret-file", kAppSecret, nullptr, "Youdao application secret.", SettingForm::Secret},
    },
    kUrl,
    "https://openapi.youdao.com",
    {kAppKey, kAppSecret},
    make,
    nullptr,
    kYoudaoMaxChars,
    LengthUnit::Chars,
};

} // namespace ondrel::gw
