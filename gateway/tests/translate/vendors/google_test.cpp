// Google Cloud Translation (v2) against a fake on loopback.

#include "translate/vendors/google.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

// Supplies the Google row for the shared hosted-vendor tests, which loop over such cases and run a
// gateway against a loopback fake. One callback points the config at that fake, one builds a good
// reply, and two read back the recorded request. The error rows pair an upstream reply with the
// expected code and message: a 403 becomes 429 for dailyLimitExceeded but 502 for
// accessNotConfigured, so the reason decides, not the status alone.
const VendorCaseEntry entry{[] {
    return VendorCase{
        "google",
        [](Config &c, const std::string &url) {
            // Assigned, not appended: the unreachable-host test configures the same Config twice,
            // and the chain test adds its fallback after this entry.
            c.translators = {"google"};
            // Must match the check, the echoed-key row and the secrets list below; a stale secret
            // would let the leak test pass without looking for the real key.
            c.vendor_settings["ONDREL_GOOGLE_API_KEY"] = "AIzaG-key-0001";
            c.vendor_settings["ONDREL_GOOGLE_URL"] = url;
        },
        [](const std::string &text) {
            // The innermost braces make one object inside an array; one pair fewer would turn
            // translations into an object.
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
            // Any target but zh-cn is expected as en, so a third language needs its own branch.
            EXPECT_EQ(f["target"], target == "zh-cn" ? "zh-CN" : "en");
            EXPECT_EQ(f["format"], "text");
            // Without a source field, Google detects the language itself.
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
        {"AIzaG-key-0001"}};
}};

} // namespace
} // namespace ondrel::gw::test
