// Tencent Cloud Machine Translation, TextTranslate (version 2018-03-21): a JSON
// POST to "/" signed with TC3-HMAC-SHA256. Errors come back with status 200
// and Response.Error.
#include "translate/vendors/tencent.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"
#include "transport/url.h"

#include <cctype>
#include <ctime>

namespace ondrel::gw {

using nlohmann::json;

std::string tencent_target(const std::string &target)
{
    return target == "zh-cn" ? "zh" : "en";
}

std::string utc_date(int64_t unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

namespace {

const char kUrl[] = "ONDREL_TENCENT_URL";
const char kRate[] = "ONDREL_TENCENT_QPS";
const char kRegion[] = "ONDREL_TENCENT_REGION";
const char kDefaultRegion[] = "ap-beijing";
const char kSecretId[] = "ONDREL_TENCENT_SECRET_ID";
const char kSecretKey[] = "ONDREL_TENCENT_SECRET_KEY";

const char kTc3SignedHeaders[] = "content-type;host;x-tc-action";
} // namespace

std::string tc3_canonical_request(const Tc3Input &in)
{
    // Header values are lower-cased in the canonical request, the host too.
    return "POST\n/\n\ncontent-type:" + ascii_lower(in.content_type) + "\nhost:" + ascii_lower(in.host)
        + "\nx-tc-action:" + ascii_lower(in.action) + "\n\n" + kTc3SignedHeaders + "\n" + sha256_hex(in.payload);
}

std::string tc3_authorization(const Tc3Input &in)
{
    const std::string signed_headers = kTc3SignedHeaders;
    const std::string canonical = tc3_canonical_request(in);
    const std::string date = utc_date(in.timestamp);
    const std::string scope = date + "/" + in.service + "/tc3_request";
    const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(in.timestamp) + "\n" + scope + "\n"
        + sha256_hex(canonical);
    const std::string k_date = hmac_sha256("TC3" + in.secret_key, date);
    const std::string k_service = hmac_sha256(k_date, in.service);
    const std::string k_signing = hmac_sha256(k_service, "tc3_request");
    return "TC3-HMAC-SHA256 Credential=" + in.secret_id + "/" + scope + ", SignedHeaders=" + signed_headers
        + ", Signature=" + hex(hmac_sha256(k_signing, to_sign));
}

namespace {

bool tencent_rate_or_quota(const std::string &code)
{
    auto starts = [&code](const char *p) { return code.rfind(p, 0) == 0; };
    return starts("RequestLimitExceeded") || starts("LimitExceeded") || code == "FailedOperation.NoFreeAmount"
        || code == "FailedOperation.ServiceIsolate";
}

// The Host header as curl sends it for the base URL.
std::string host_header(const Url &u)
{
    const bool default_port = (u.scheme == "https" && u.port == 443) || (u.scheme == "http" && u.port == 80)
        || u.port == 0;
    return bracket_host(u.host) + (default_port ? "" : ":" + std::to_string(u.port));
}

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    const json j = parse_json(r.body);
    const json *response = json_object(j, "Response");
    if (!response)
        return CallResult::bad_reply("upstream reply lacks Response");
    const json &resp = *response;
    if (const json *error = json_object(resp, "Error")) {
        const std::string code = json_code(json_member(*error, "Code"));
        const std::string *m = json_string(*error, "Message");
        const std::string msg = m ? *m : "";
        std::string reason = safe_reason("Tencent error " + code + (msg.empty() ? "" : ": " + msg), how.secrets);
        // InternalError and its sub-codes are the service's own failure.
        if (code.rfind("InternalError", 0) == 0)
            return CallResult::server_failure(502, std::move(reason));
        CallResult out = CallResult::failure(tencent_rate_or_quota(code) ? 429 : 502, std::move(reason));
        // Over the requests-per-second limit: the next second has room again.
        if (code.rfind("RequestLimitExceeded", 0) == 0)
            out.resend_after = std::chrono::seconds(1);
        return out;
    }
    const std::string *text = json_string(resp, "TargetText");
    if (!text)
        return CallResult::bad_reply("upstream reply lacks Response.TargetText");
    CallResult out;
    out.text = *text;
    return out;
}

class TencentTranslator : public HostedTranslator
{
public:
    explicit TencentTranslator(VendorContext ctx)
        : HostedTranslator(std::move(ctx)),
          id_(ctx_.setting(kSecretId)),
          key_(ctx_.setting(kSecretKey)),
          region_(ctx_.setting(kRegion).empty() ? std::string(kDefaultRegion) : ctx_.setting(kRegion))
    {}

private:
    std::string probe_note() const override { return "region " + region_ + ", secret set"; }

    std::shared_ptr<CallHandle> send_part(const TranslateRequest &request, const PartAttempt &, CallObserver o) override
    {
        const std::string &part = request.content, &target = request.target;
        const std::string lang = tencent_target(target);
        Tc3Input in;
        in.secret_id = id_;
        in.secret_key = key_;
        in.service = "tmt";
        in.host = host_header(ctx_.backend->base());
        in.action = "TextTranslate";
        in.content_type = "application/json; charset=utf-8";
        in.payload = dump_json(json{{"SourceText", part}, {"Source", "auto"}, {"Target", lang}, {"ProjectId", 0}});
        in.timestamp = ctx_.signing.now();
        std::vector<std::string> headers{
            "Content-Type: " + in.content_type, "Host: " + in.host,
            "Accept: application/json",         "Authorization: " + tc3_authorization(in),
            "X-TC-Action: " + in.action,        "X-TC-Timestamp: " + std::to_string(in.timestamp),
            "X-TC-Version: 2018-03-21",         "X-TC-Region: " + region_};
        auto secrets = ctx_.secrets;
        return vendor_post(ctx_, "/", std::move(headers), in.payload, std::move(o),
                           [how = ReplyReading{ctx_.backend, ctx_.secrets, part}](const BackendReply &r) {
                               return read_reply(r, how);
                           });
    }

    std::string id_;
    std::string key_;
    std::string region_;
};

} // namespace

extern const Vendor tencent_vendor;
const Vendor tencent_vendor = [] {
    Vendor v;
    v.name = "tencent";
    v.label = "Tencent Machine Translation";
    v.settings = {
        {"--tencent-url", kUrl, "URL", "Tencent Machine Translation endpoint (default {default}).", SettingForm::Url},
        {"--tencent-qps", kRate, "N",
         "Requests per second sent to Tencent TMT (default {default}, the documented limit of TextTranslate).",
         SettingForm::Rate},
        {"--tencent-region", kRegion, "REGION", "Tencent Cloud region (default ap-beijing).", SettingForm::Name,
         kDefaultRegion},
        {"--tencent-secret-id-file", kSecretId, nullptr, "Tencent Cloud SecretId.", SettingForm::Secret},
        {"--tencent-secret-key-file", kSecretKey, nullptr, "Tencent Cloud SecretKey.", SettingForm::Secret},
    };
    v.settings_note = "Tencent Machine Translation (腾讯云机器翻译): SecretId and SecretKey.";
    v.url_setting = kUrl;
    v.default_url = "https://tmt.tencentcloudapi.com";
    v.required = {kSecretId, kSecretKey};
    v.make = make_translator<TencentTranslator>;
    v.part_limit = kTencentMaxChars;
    v.rate_setting = kRate;
    v.default_rate = 5;
    v.read_reply = read_reply;
    return v;
}();

} // namespace ondrel::gw
