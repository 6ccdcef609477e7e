// LibreTranslate as the gateway drives it: what it is sent, and how its
// replies, good and bad, become the app's reply.

#include "support/fake_upstream.h"
#include "translate/vendors/libretranslate.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(Translators, LibreTranslateRequestAndReplies)
{
    FakeUpstream libre;
    for (const std::string key : {"", "lt-key"}) {
        Config c = test_config();
        c.translators = {"libretranslate"};
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url("/lt/");
        c.vendor_settings["ONDREL_LIBRETRANSLATE_API_KEY"] = key;
        RunningGateway gw(c);
        const struct
        {
            const char *target, *code;
        } langs[] = {{"zh-cn", "zh"}, {"en", "en"}};
        for (const auto &l : langs) {
            libre.respond({200, json{{"translatedText", "译"}}.dump()});
            const auto r = gw.post_json("/gcloud/translate", {{"content", "a\nb"}, {"target", l.target}});
            ASSERT_TRUE(r);
            EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", "译"}}}}));
            const Recorded req = libre.last();
            EXPECT_EQ(req.path, "/lt/translate");
            json expected = {{"q", "a\nb"}, {"source", "auto"}, {"target", l.code}, {"format", "text"}};
            if (!key.empty())
                expected["api_key"] = key;
            EXPECT_EQ(req.json_body(), expected);
        }
    }

    Config c = test_config();
    c.translators = {"libretranslate"};
    c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    RunningGateway gw(c);
    const ReplyCase cases[] = {
        {"invalid key",
         {{403, json{{"error", "Invalid API key"}}.dump()}},
         502,
         "upstream status 403: Invalid API key"},
        {"slow down", {{429, json{{"error", "Slowdown: 10 per 1 minute"}}.dump()}}, 429, "Slowdown"},
        {"reply without translatedText", {{200, json{{"detectedLanguage", "en"}}.dump()}}, 502, "translatedText"},
    };
    for (const auto &k : cases) {
        libre.script(k.script);
        const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.code) << k.name;
        const std::string msg = reply_json(r)["msg"];
        EXPECT_NE(msg.find(k.msg_contains), std::string::npos) << k.name << ": " << msg;
    }
}

} // namespace
} // namespace ondrel::gw::test
