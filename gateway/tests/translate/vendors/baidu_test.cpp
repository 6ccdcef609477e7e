// Baidu Translate against a fake on loopback: its request signature, its lines
// answered one result each, its errors that arrive with status 200.

#include "translate/vendors/baidu.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

const VendorCaseEntry entry{[] {
    return VendorCase{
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
            {"vendor timed out", {200, R"({"error_code":"52001","error_msg":"TIMEOUT"})"}, 504, "52001", true},
            {"vendor system error", {200, R"({"error_code":"52002","error_msg":"SYSTEM ERROR"})"}, 502, "52002", true},
            {"no trans_result", {200, R"({"from":"en","to":"zh"})"}, 502, "trans_result", true},
            {"message null", {200, R"({"error_code":"54001","error_msg":null})"}, 502, "Baidu error 54001"},
            {"message a number", {200, R"({"error_code":"54001","error_msg":7})"}, 502, "Baidu error 54001"},
            {"dst not text", {200, R"({"trans_result":[{"src":"x","dst":1}]})"}, 502, "without dst", true},
        },
        kBaiduMaxBytes,
        {"2015063000000001", "12345678"}};
}};

TEST(BaiduVendor, LinesComeBackAsOneResultEachAndAreJoined)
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
    const VendorCase e = hosted_vendor("baidu");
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

TEST(BaiduVendor, SignatureWorkedExampleFromItsDocumentation)
{
    // appid 2015063000000001, q "apple", salt 1435660288, key 12345678.
    EXPECT_EQ(baidu_sign("2015063000000001", "apple", "1435660288", "12345678"), "f89f9594663708c1605f3d736d01d2d4");
}

} // namespace
} // namespace ondrel::gw::test
