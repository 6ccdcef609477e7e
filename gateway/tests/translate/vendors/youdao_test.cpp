// Youdao text translation against a fake on loopback: its "input" and signature
// (v3), signed the other way when the first is refused, and its error codes.

#include "common/text.h"
#include "translate/vendors/youdao.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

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

const VendorCaseEntry entry{[] {
    return VendorCase{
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
        {"yd-app-0005", "yd-secret-0005"}};
}};

TEST(YoudaoVendor, SignatureRefusedForAnEmojiIsSignedTheOtherWay)
{
    // Youdao does not say whether "characters" are UTF-16 units or code
    // points; they differ only with characters outside the BMP.
    const VendorCase e = hosted_vendor("youdao");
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

TEST(YoudaoVendor, InputShortensLongTextsByCharacters)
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

} // namespace
} // namespace ondrel::gw::test
