// Tencent Machine Translation against a fake on loopback: TC3-HMAC-SHA256 as
// its server checks it, its region, its errors inside a 200.

#include "translate/vendors/tencent.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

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

const VendorCaseEntry entry{[] {
    return VendorCase{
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
        {"AKIDtest0004", "tc-secret-0004"}};
}};

TEST(TencentVendor, TheRegionIsSentAndAHostInCapitalsSignedAsTheServerReadsIt)
{
    FakeUpstream fake;
    const VendorCase tencent = hosted_vendor("tencent");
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
}

TEST(TencentVendor, Tc3CanonicalRequestOfTencentsWorkedExample)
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

TEST(TencentVendor, Tc3DateIsTheUtcDayOfTheTimestamp)
{
    EXPECT_EQ(utc_date(1551113065), "2019-02-25");
    EXPECT_EQ(utc_date(1551139199), "2019-02-25"); // 23:59:59 UTC
    EXPECT_EQ(utc_date(1551139200), "2019-02-26");
}

} // namespace
} // namespace ondrel::gw::test
