// DeepL as the gateway drives it: its host by key, what it is sent, and how
// its replies, good and bad, become the app's reply.

#include "support/fake_upstream.h"
#include "translate/vendors/deepl.h"
#include "translate/vendors/libretranslate.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(Translators, DeeplRequestAndReplies)
{
    FakeUpstream deepl;
    Config c = test_config();
    c.translators = {"deepl"};
    c.vendor_settings["ONDREL_DEEPL_API_KEY"] = "abc-123:fx";
    c.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url("/v2/"); // a base given with the version works too
    RunningGateway gw(c);
    const struct
    {
        const char *target, *code;
    } langs[] = {{"zh-cn", "ZH-HANS"}, {"en", "EN-US"}};
    for (const auto &l : langs) {
        deepl.respond({200, json{{"translations", {{{"detected_source_language", "DE"}, {"text", "out"}}}}}.dump()});
        const auto r = gw.post_json("/gcloud/translate", {{"content", " in\n"}, {"target", l.target}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"]["translatedText"], "out");
        const Recorded req = deepl.last();
        EXPECT_EQ(req.path, "/v2/translate");
        EXPECT_EQ(req.header("Authorization"), "DeepL-Auth-Key abc-123:fx");
        EXPECT_EQ(req.json_body(), (json{{"text", {" in\n"}}, {"target_lang", l.code}}));
    }

    const ReplyCase cases[] = {
        // A used-up quota is the vendor's "no answer", as with the other vendors: 429.
        {"quota exceeded",
         {{456, json{{"message", "Quota Exceeded"}}.dump()}},
         429,
         "upstream status 456: Quota Exceeded"},
        {"wrong key", {{403, json{{"message", "Wrong endpoint"}}.dump()}}, 502, "403"},
        {"too many requests", {{429, ""}}, 429, "rate limit"},
        {"empty translations", {{200, json{{"translations", json::array()}}.dump()}}, 502, "translations[0].text"},
    };
    for (const auto &k : cases) {
        deepl.script(k.script);
        const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.code) << k.name;
        const std::string msg = reply_json(r)["msg"];
        EXPECT_NE(msg.find(k.msg_contains), std::string::npos) << k.name << ": " << msg;
    }
}

TEST(Translators, LanguageCodesAndDeeplHost)
{
    EXPECT_EQ(libretranslate_target("zh-cn"), "zh");
    EXPECT_EQ(libretranslate_target("en"), "en");
    EXPECT_EQ(deepl_target("zh-cn"), "ZH-HANS");
    EXPECT_EQ(deepl_target("en"), "EN-US");
    EXPECT_EQ(deepl_default_url("0123-4567:fx"), "https://api-free.deepl.com");
    EXPECT_EQ(deepl_default_url("0123-4567"), "https://api.deepl.com");
    EXPECT_EQ(deepl_default_url("fx"), "https://api.deepl.com");
}

} // namespace
} // namespace ondrel::gw::test
