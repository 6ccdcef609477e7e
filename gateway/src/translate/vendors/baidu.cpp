// Baidu Translate general text API: form POST to /api/trans/vip/translate,
// signed with MD5(appid + q + salt + secret). Errors come back with status 200
// and an error_code; each input line comes back as one trans_result entry.
#include "translate/vendors/baidu.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string baidu_target(const std::string &target)
{
    return target == "zh-cn" ? "zh" : "en";
}

std::string baidu_sign(const std::string &appid, const std::string &q, const std::string &salt,
                       const std::string &secret)
{
    return md5_hex(appid + q + salt + secret);
}

namespace {

const char kUrl[] = "ONDREL_BAIDU_URL";
const char kRate[] = "ONDREL_BAIDU_QPS";
const char kAppId[] = "ONDREL_BAIDU_APPID";
const char kSecret[] = "ONDREL_BAIDU_SECRET";

// 54003 access frequency limited, 54004 balance used up, 54005 long queries too frequent.
bool baidu_rate_or_quota(const std::string &code)
{
    return code == "54003" || code == "54004" || code == "54005";
}

// 54003 (requests too frequent) passes within a second at the standard
// plan's rate; 54005 (long queries too frequent) asks for 3 s. A used-up
// balance (54004) does not pass by waiting.
std::chrono::milliseconds baidu_retry_after(const std::string &code)
{
    if (code == "54003")
        return std::chrono::seconds(1);
    if (code == "54005")
        return std::chrono::seconds(3);
    return std::chrono::milliseconds(-1);
}

// 52001 request timed out, 52002 system error: the vendor's side, worth another vendor.
int baidu_server_error(const std::string &code)
{
    return code == "52001" ? 504 : code == "52002" ? 502 : 0;
}

bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// One result per line that has text: Baidu leaves blank lines out, so the
// lines are put back where the input had them; a reply with one entry per
// input line, or counts that fit neither way, are joined in order.
std::string join_lines(std::string_view q, const std::vector<std::string> &results)
{
    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
        const size_t end = q.find('\n', pos);
        lines.push_back(q.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    size_t with_text = 0;
    for (std::string_view line : lines)
        with_text += !blank(line);
    std::string out;
    if (results.size() != lines.size() && results.size() == with_text) {
        size_t next = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i)
                out += '\n';
            out += blank(lines[i]) ? std::string(lines[i]) : results[next++];
        }
        return out;
    }
    for (size_t i = 0; i < results.size(); ++i)
        out += (i ? "\n" : "") + results[i];
    return out;
}

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    const json j = parse_json(r.body);
    if (!j.is_object())
        return CallResult::bad_reply("upstream reply is not a JSON object");
    if (const json *c = json_member(j, "error_code")) {
        const std::string code = json_code(c);
        if (code != "52000") { // 52000 is success
            const std::string *m = json_string(j, "error_msg");
            const std::string msg = m ? *m : "";
            std::string reason = safe_reason("Baidu error " + code + (msg.empty() ? "" : ": " + msg), how.secrets);
            if (const int status = baidu_server_error(code))
                return CallResult::server_failure(status, std::move(reason));
            CallResult out = CallResult::failure(baidu_rate_or_quota(code) ? 429 : 502, std::move(reason));
            out.resend_after = baidu_retry_after(code);
            return out;
        }
    }
    const json *lines = json_items(j, "trans_result");
    if (!lines)
        return CallResult::bad_reply("upstream reply lacks trans_result");
    std::vector<std::string> results;
    for (const json &line : *lines) {
        const std::string *dst = json_string(line, "dst");
        if (!dst)
            return CallResult::bad_reply("upstream reply has a trans_result without dst");
        results.push_back(*dst);
    }
    CallResult out;
    out.text = join_lines(how.part, results);
    return out;
}

class BaiduTranslator : public HostedTranslator
{
public:
    explicit BaiduTranslator(VendorContext ctx)
        : HostedTranslator(std::move(ctx)),
          appid_(ctx_.setting(kAppId)),
          secret_(ctx_.setting(kSecret))
    {}

private:
    std::string probe_note() const override { return "app id set"; }

    std::shared_ptr<CallHandle> send_part(const TranslateRequest &request, const PartAttempt &, CallObserver o) override
    {
        const std::string &part = request.content, &target = request.target;
        const std::string lang = baidu_target(target);
        const std::string salt = ctx_.signing.next_salt();
        const std::string body = form_encode({{"q", part},
                                              {"from", "auto"},
                                              {"to", lang},
                                              {"appid", appid_},
                                              {"salt", salt},
                                              {"sign", baidu_sign(appid_, part, salt, secret_)}});
        auto secrets = ctx_.secrets;
        return vendor_post(ctx_, "/api/trans/vip/translate",
                           {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, body,
                           std::move(o), [how = ReplyReading{ctx_.backend, ctx_.secrets, part}](const BackendReply &r) {
                               return read_reply(r, how);
                           });
    }

    std::string appid_;
    std::string secret_;
};

} // namespace

extern const Vendor baidu_vendor;
const Vendor baidu_vendor = [] {
    Vendor v;
    v.name = "baidu";
    v.label = "Baidu Translate";
    v.settings = {
        {"--baidu-url", kUrl, "URL",
         "Baidu Translate base URL (default {default}); requests go to URL/api/trans/vip/translate.", SettingForm::Url},
        {"--baidu-qps", kRate, "N",
         "Requests per second sent to Baidu Translate (default {default}, the standard plan a new account has); the "
         "parts of a long text are spaced to it.",
         SettingForm::Rate, nullptr, "Requests per second your plan allows: 1 for the standard plan, 10 advanced."},
        {"--baidu-appid-file", kAppId, nullptr, "Baidu Translate APP ID.", SettingForm::Secret},
        {"--baidu-secret-file", kSecret, nullptr, "Baidu Translate secret key.", SettingForm::Secret},
    };
    v.settings_note = "Baidu Translate (百度翻译): APP ID and secret key.";
    v.url_setting = kUrl;
    v.default_url = "https://fanyi-api.baidu.com";
    v.required = {kAppId, kSecret};
    v.make = make_translator<BaiduTranslator>;
    v.part_limit = kBaiduMaxBytes;
    v.part_unit = LengthUnit::Bytes;
    v.rate_setting = kRate;
    v.default_rate = 1;
    v.read_reply = read_reply;
    return v;
}();

} // namespace ondrel::gw
