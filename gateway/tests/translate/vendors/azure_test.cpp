// Azure Translator (v3) against a fake on loopback: its case for every hosted
// vendor's tests, a global resource without a region, and its dynamic
// dictionary as the gateway writes it: which occurrences of a
// glossary's terms are wrapped, how a rendering is quoted, that a part keeps
// to Azure's limit with its markup, and that no markup reaches the app.

#include "support/fake_upstream.h"
#include "translate/vendors/azure.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace ondrel::gw::test {
namespace {

const VendorCaseEntry entry{[] {
    return VendorCase{
        "azure",
        [](Config &c, const std::string &url) {
            c.translators = {"azure"};
            c.vendor_settings["ONDREL_AZURE_KEY"] = "az-key-0002";
            c.vendor_settings["ONDREL_AZURE_REGION"] = "eastasia";
            c.vendor_settings["ONDREL_AZURE_URL"] = url;
        },
        [](const std::string &text) {
            return Canned{200,
                          json::array({{{"detectedLanguage", {{"language", "en"}, {"score", 1.0}}},
                                        {"translations", {{{"text", text}, {"to", "zh-Hans"}}}}}})
                              .dump()};
        },
        [](const Recorded &r) {
            const json j = r.json_body();
            return j.is_array() && j.size() == 1 ? j[0].value("Text", "") : "<not one [{Text}]>";
        },
        [](const Recorded &r, const std::string &target) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/translate");
            EXPECT_EQ(r.target, "/translate?api-version=3.0&to=" + std::string(target == "zh-cn" ? "zh-Hans" : "en"));
            EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), "az-key-0002");
            EXPECT_EQ(r.header("Ocp-Apim-Subscription-Region"), "eastasia");
            EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u);
        },
        {
            {"invalid key",
             {401,
              R"({"error":{"code":401000,"message":"The request is not authorized because credentials are missing or invalid."}})"},
             502,
             "upstream status 401: The request is not authorized"},
            {"free quota used up",
             {403,
              R"({"error":{"code":403001,"message":"The operation is not allowed because the subscription has exceeded its free quota."}})"},
             429,
             "exceeded its free quota"},
            {"rate limit",
             {429,
              R"({"error":{"code":429001,"message":"The server rejected the request because the client has exceeded request limits."}})"},
             429,
             "exceeded request limits"},
            {"text too long",
             {400, R"({"error":{"code":400050,"message":"The input text is too long."}})"},
             502,
             "too long"},
            {"empty array", {200, "[]"}, 502, "translations[0].text", true},
            {"translations not a list", {200, R"([{"translations":{"text":"x"}}])"}, 502, "translations[0].text", true},
            {"quota code as text",
             {403, R"({"error":{"code":"403001","message":"exceeded its free quota"}})"},
             429,
             "free quota"},
            {"code null", {400, R"({"error":{"code":null,"message":"bad input"}})"}, 502, "bad input"},
        },
        kAzureMaxChars,
        {"az-key-0002"}};
}};

// A glossary file for one gateway; empty text: none configured.
class GlossaryFile
{
public:
    explicit GlossaryFile(const std::string &text)
    {
        if (text.empty())
            return;
        char name[] = "/tmp/ondrel-azure-glossary-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = name;
        std::ofstream(path_, std::ios::trunc) << text;
    }
    ~GlossaryFile()
    {
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

Config azure_config(const FakeUpstream &fake, const GlossaryFile &glossary)
{
    Config c = test_config();
    c.translators = {"azure"};
    c.vendor_settings["ONDREL_AZURE_KEY"] = "az-key";
    c.vendor_settings["ONDREL_AZURE_URL"] = fake.url();
    c.glossary_file = glossary.path();
    return c;
}

Canned azure_reply(const std::string &text)
{
    return Canned{200, json::array({{{"translations", {{{"text", text}, {"to", "en"}}}}}}).dump()};
}

std::string sent_text(const Recorded &r)
{
    return r.json_body()[0]["Text"];
}

TEST(AzureGlossary, EachOccurrenceOfATermGoesInDictionaryMarkup)
{
    const std::string open = "<mstrans:dictionary translation=", close = "</mstrans:dictionary>";
    const struct
    {
        const char *name;
        std::string glossary, target, content;
        std::string sent;
        const char *from; // the source language named; nullptr: none
    } cases[] = {
        {"each occurrence", "林晓月\tLin Xiaoyue\n", "en", "林晓月说：林晓月来了。",
         open + "\"Lin Xiaoyue\">林晓月" + close + "说：" + open + "\"Lin Xiaoyue\">林晓月" + close + "来了。",
         "zh-Hans"},
        {"the longest term wins", "星河\tGalaxy\n星河计划\tStar River Project\n", "en", "星河计划书和星河",
         open + "\"Star River Project\">星河计划" + close + "书和" + open + "\"Galaxy\">星河" + close, "zh-Hans"},
        {"a rendering that would end the attribute or open a tag", "甲乙\tA \"B\" & <C>\n", "en", "甲乙丙",
         open + "\"A &quot;B&quot; &amp; &lt;C&gt;\">甲乙" + close + "丙", "zh-Hans"},
        {"into Chinese, the text's own spelling kept", "林晓月\tLin Xiaoyue\n", "zh-cn", "LIN XIAOYUE met Lin Xiaoyue.",
         open + "\"林晓月\">LIN XIAOYUE" + close + " met " + open + "\"林晓月\">Lin Xiaoyue" + close + ".", "en"},
        {"no term in the text", "林晓月\tLin Xiaoyue\n", "en", "今天下雨。", "今天下雨。", nullptr},
        {"no glossary", "", "en", "林晓月来了。", "林晓月来了。", nullptr},
    };
    FakeUpstream fake;
    fake.respond(azure_reply("T"));
    for (const auto &c : cases) {
        GlossaryFile file(c.glossary);
        RunningGateway gw(azure_config(fake, file));
        EXPECT_EQ(translate(gw, c.content, c.target)["msg"]["translatedText"], "T") << c.name;
        const Recorded r = fake.last();
        EXPECT_EQ(sent_text(r), c.sent) << c.name;
        std::string target = "/translate?api-version=3.0&to=" + azure_target(c.target);
        if (c.from)
            target += std::string("&from=") + c.from;
        EXPECT_EQ(r.target, target) << c.name;
    }
}

TEST(AzureGlossary, MarkupAzureSendsBackNeverReachesTheApp)
{
    const struct
    {
        const char *name;
        std::string reply, expected;
    } cases[] = {
        {"an element as it was sent",
         "<mstrans:dictionary translation=\"Lin Xiaoyue\">林晓月</mstrans:dictionary> arrived.",
         "Lin Xiaoyue arrived."},
        {"an element with its content translated",
         "Then <mstrans:dictionary translation=\"Lin Xiaoyue\">Lin Xiaoyue</mstrans:dictionary> left.",
         "Then Lin Xiaoyue left."},
        {"a rendering with entities",
         "<mstrans:dictionary translation=\"A &quot;B&quot; &amp; C\">甲</mstrans:dictionary>",
         "A \"B\" &amp; C"}, // the app reads every "&" as a reference
        {"tags in capitals", "<MSTRANS:DICTIONARY translation=\"Lin Xiaoyue\">x</MSTRANS:DICTIONARY>!", "Lin Xiaoyue!"},
        {"stray tags", "Lin Xiaoyue</mstrans:dictionary> came <mstrans:dictionary translation=\"X\">back",
         "Lin Xiaoyue came back"},
        {"nothing of ours", "Lin Xiaoyue <arrived> at <mstrans:other>.", "Lin Xiaoyue <arrived> at <mstrans:other>."},
    };
    FakeUpstream fake;
    GlossaryFile file("林晓月\tLin Xiaoyue\n");
    RunningGateway gw(azure_config(fake, file));
    for (const auto &c : cases) {
        fake.respond(azure_reply(c.reply));
        // A text of its own each time: the gateway's cache would answer a repeat.
        EXPECT_EQ(translate(gw, std::string("林晓月：") + c.name, "en")["msg"]["translatedText"], c.expected) << c.name;
        EXPECT_NE(sent_text(fake.last()).find("<mstrans:dictionary"), std::string::npos) << c.name;
    }
}

TEST(AzureGlossary, APartTheMarkupWouldPushOverTheLimitGoesWithoutIt)
{
    // Split first: the first part fills nearly all of Azure's limit, the
    // second is short; both hold the term.
    std::string first = "林晓月";
    while (first.size() / 3 < kAzureMaxChars - 3)
        first += "好";
    const std::string second = "林晓月来了。";
    FakeUpstream fake;
    fake.respond(azure_reply("T"));
    GlossaryFile file("林晓月\tLin Xiaoyue\n");
    Config c = azure_config(fake, file);
    c.max_content_chars = kAzureMaxChars * 2;
    RunningGateway gw(c);
    EXPECT_EQ(translate(gw, first + "\n\n" + second, "en")["code"], 200);

    const std::vector<Recorded> sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent_text(sent[0]), first);
    EXPECT_EQ(sent[0].target, "/translate?api-version=3.0&to=en");
    EXPECT_EQ(sent_text(sent[1]), "<mstrans:dictionary translation=\"Lin Xiaoyue\">林晓月</mstrans:dictionary>来了。");
    EXPECT_EQ(sent[1].target, "/translate?api-version=3.0&to=en&from=zh-Hans");
}

TEST(AzureVendor, AGlobalResourceSendsNoRegionHeader)
{
    FakeUpstream fake;
    const VendorCase azure = hosted_vendor("azure");
    Config a = vendor_config(azure, fake);
    a.vendor_settings.erase("ONDREL_AZURE_REGION"); // a global resource needs no region header
    RunningGateway gw(a);
    fake.respond(azure.ok("T"));
    translate(gw, "x");
    EXPECT_FALSE(fake.last().headers.count("Ocp-Apim-Subscription-Region"));
}

} // namespace
} // namespace ondrel::gw::test
