// Translation through the chat model: a long text goes in pieces of whole
// paragraphs, several at once, and comes back whole, in order, with every
// separator as it was; a cold or busy model is waited for; a failed piece
// fails the whole text; only changed pieces are sent again.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace ondrel::gw::test {
namespace {

// Six paragraphs of at most 40 characters, no two of which fit one 40-character
// piece, between every kind of separator.
const std::vector<std::string> kParagraphs = {
    "the first paragraph, short enough.", "second one\nwith a line break inside.", "a third paragraph of the text.",
    "the fourth, after two blank lines.", "fifth, after a CRLF blank line.",       "and the sixth, last of all.",
};

std::string text_of(const std::vector<std::string> &p)
{
    return "\n\n" + p[0] + "\n\n" + p[1] + "\n\n" + p[2] + "\n\n\n" + p[3] + "\r\n\r\n" + p[4] + "\n\n" + p[5] + "\n";
}

// What the fake model makes of kParagraphs: upper case, separators untouched.
const std::string kTranslated = "\n\nTHE FIRST PARAGRAPH, SHORT ENOUGH.\n\nSECOND ONE\nWITH A LINE BREAK INSIDE.\n\n"
                                "A THIRD PARAGRAPH OF THE TEXT.\n\n\nTHE FOURTH, AFTER TWO BLANK LINES.\r\n\r\n"
                                "FIFTH, AFTER A CRLF BLANK LINE.\n\nAND THE SIXTH, LAST OF ALL.\n";

Config piece_config(const FakeUpstream &llm, unsigned parallel)
{
    Config c = chat_test_config(llm.url("/v1"));
    c.llm_piece_chars = 40;
    c.llm_parallel = parallel;
    // These count and pace the pieces' own calls; the question for the
    // text's terms that comes first has tests of its own.
    c.llm_terms_first = false;
    return c;
}

json translate(RunningGateway &gw, const std::string &text, const std::string &target = "en")
{
    return reply_json(gw.post_json("/gcloud/translate", {{"content", text}, {"target", target}}));
}

TEST(LlmPieces, ComeBackWholeAndInOrderWhateverRunsAtOnce)
{
    const struct
    {
        const char *name;
        unsigned parallel;  // per request
        size_t slots;       // of the model server
        unsigned max_calls; // pieces at once in the whole gateway
        size_t requests;    // of the app at once (one per target, so none shares a cached piece)
        size_t peak;        // answers the model writes at once
    } cases[] = {
        {"in parallel", 4, 8, 16, 1, 4},
        {"one after another", 1, 8, 16, 1, 1},
        {"a model server with one slot", 4, 1, 16, 1, 1},
        {"more slots than pieces", 16, 8, 16, 1, 6},
        {"two requests, each its own share", 2, 8, 16, 2, 4},
        {"two requests under the gateway-wide bound", 4, 8, 3, 2, 3},
    };
    const std::vector<std::string> targets = {"en", "zh-cn"};
    for (const auto &c : cases) {
        FakeUpstream llm;
        ChatPace pace;
        pace.slots = c.slots;
        pace.chars_per_second = 200;
        pace.gather = c.peak;
        llm.pace_chat(pace);
        Config config = piece_config(llm, c.parallel);
        config.llm_max_calls = c.max_calls;
        // The pieces held back until the peak is reached get no byte meanwhile.
        config.timing.first_byte = pace.gather_for + 10s;
        config.timing.call_cap = pace.gather_for + 10s;
        RunningGateway gw(config);
        std::vector<json> replies(c.requests);
        std::vector<std::thread> apps;
        for (size_t i = 0; i < c.requests; ++i)
            apps.emplace_back([&, i] { replies[i] = translate(gw, text_of(kParagraphs), targets[i]); });
        for (auto &t : apps)
            t.join();
        for (const json &r : replies)
            EXPECT_EQ(r, (json{{"code", 200}, {"msg", {{"translatedText", kTranslated}}}})) << c.name;
        EXPECT_EQ(llm.user_messages().size(), 6 * c.requests) << c.name;
        EXPECT_EQ(llm.peak_writing(), c.peak) << c.name;
        EXPECT_TRUE(gw.wait_for_log_count("pieces=6 cached=0", c.requests)) << c.name << "\n" << gw.log_text();
    }
}

TEST(LlmPieces, AsShippedFourPiecesOfATextAndSixteenInAllRunAtOnce)
{
    const struct
    {
        const char *name;
        size_t requests; // of the app at once, each with six pieces of its own
        size_t peak;     // answers the model writes at once
    } cases[] = {
        {"one text", 1, 4},
        {"five texts", 5, 16},
    };
    for (const auto &c : cases) {
        FakeUpstream llm(0, 32);
        ChatPace pace;
        pace.slots = 32; // room for more than the gateway may send
        pace.chars_per_second = 200;
        pace.gather = c.peak;
        llm.pace_chat(pace);
        Config config = chat_test_config(llm.url("/v1"));
        config.llm_piece_chars = 40;
        config.llm_terms_first = false;
        config.timing.first_byte = pace.gather_for + 10s;
        config.timing.call_cap = pace.gather_for + 10s;
        RunningGateway gw(config);
        std::vector<std::thread> apps;
        std::vector<int> codes(c.requests);
        for (size_t i = 0; i < c.requests; ++i)
            apps.emplace_back([&, i] {
                std::vector<std::string> own;
                for (const std::string &p : kParagraphs)
                    own.push_back(std::to_string(i) + " " + p.substr(0, 36));
                codes[i] = translate(gw, text_of(own))["code"].get<int>();
            });
        for (auto &t : apps)
            t.join();
        EXPECT_EQ(codes, std::vector<int>(c.requests, 200)) << c.name;
        EXPECT_EQ(llm.user_messages().size(), 6 * c.requests) << c.name;
        EXPECT_EQ(llm.peak_writing(), c.peak) << c.name;
    }
}

TEST(LlmPieces, ShortTextsGoAsOneRequest)
{
    FakeUpstream llm;
    llm.pace_chat({});
    RunningGateway gw(piece_config(llm, 4));
    const std::string text = "one.\n\ntwo.\r\n\r\nthree.";
    EXPECT_EQ(translate(gw, text), (json{{"code", 200}, {"msg", {{"translatedText", "ONE.\n\nTWO.\r\n\r\nTHREE."}}}}));
    EXPECT_EQ(llm.user_messages(), std::vector<std::string>{text});
    ASSERT_TRUE(gw.wait_for_log("/gcloud/translate 200"));
    EXPECT_EQ(gw.log_text().find("pieces="), std::string::npos) << gw.log_text();
}

TEST(LlmPieces, OnlyTheEditedParagraphIsSentAgain)
{
    FakeUpstream llm;
    llm.pace_chat({});
    RunningGateway gw(piece_config(llm, 4));
    ASSERT_EQ(translate(gw, text_of(kParagraphs))["code"], 200);
    ASSERT_EQ(llm.user_messages().size(), 6u);

    std::vector<std::string> edited = kParagraphs;
    edited[2] = "a third paragraph, edited.";
    const json r = translate(gw, text_of(edited));
    ASSERT_EQ(r["code"], 200) << r;
    EXPECT_NE(r["msg"]["translatedText"].get<std::string>().find("\n\nA THIRD PARAGRAPH, EDITED.\n\n\n"),
              std::string::npos);
    const auto sent = llm.user_messages();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent.back(), "a third paragraph, edited.");
    EXPECT_TRUE(gw.wait_for_log("pieces=6 cached=5")) << gw.log_text();

    // The same text again: the whole-text cache answers without the pieces.
    EXPECT_EQ(translate(gw, text_of(edited)), r);
    EXPECT_EQ(llm.user_messages().size(), 7u);

    const auto m = gw.get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_NE(m->body.find("ondrel_translation_piece_cache_hits_total 5\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_translation_pieces_total 12\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_translation_split_requests_total 2\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_backend_calls_in_flight{engine=\"chat\"} 0\n"), std::string::npos) << m->body;
}

TEST(LlmPieces, OneFailedPieceFailsTheWholeText)
{
    const struct
    {
        const char *name;
        unsigned parallel;
        int status;         // the model's answer to the third paragraph
        int code;           // what the app reads
        size_t most_sent;   // pieces the model may have seen
        const char *reason; // in msg
    } cases[] = {
        // One at a time, nothing after the failed third piece starts.
        {"one at a time", 1, 500, 502, 3, "500"},
        {"in parallel", 4, 400, 502, 6, "400"},
    };
    for (const auto &c : cases) {
        FakeUpstream llm;
        ChatPace pace;
        pace.chars_per_second = 100;
        pace.fail_on = "third";
        pace.fail_status = c.status;
        llm.pace_chat(pace);
        RunningGateway gw(piece_config(llm, c.parallel));
        const json r = translate(gw, text_of(kParagraphs));
        EXPECT_EQ(r["code"], c.code) << c.name << ": " << r;
        EXPECT_FALSE(r["msg"].is_object()) << c.name << ": a partial translation came back: " << r;
        EXPECT_NE(r.value("msg", "").find(c.reason), std::string::npos) << c.name << ": " << r;
        EXPECT_LE(llm.user_messages().size(), c.most_sent) << c.name;
        // The pieces still running are ended with it.
        EXPECT_TRUE(llm.wait_for_writing(0, 10s)) << c.name;
    }
}

TEST(LlmPieces, AChainHandsTheNextVendorTheWholeText)
{
    // One answer never mixes two vendors: the pieces the model did translate are dropped.
    FakeUpstream llm, libre;
    ChatPace pace;
    pace.fail_on = "third";
    llm.pace_chat(pace);
    libre.respond({200, R"({"translatedText":"all of it, by libre"})"});
    Config config = piece_config(llm, 4);
    config.translators = {"llm", "libretranslate"};
    config.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    RunningGateway gw(config);
    EXPECT_EQ(translate(gw, text_of(kParagraphs)),
              (json{{"code", 200}, {"msg", {{"translatedText", "all of it, by libre"}}}}));
    ASSERT_EQ(libre.count(), 1u);
    EXPECT_EQ(libre.last().json_body()["q"], text_of(kParagraphs));
    EXPECT_TRUE(gw.wait_for_log("engine=libretranslate")) << gw.log_text();
}

TEST(LlmPieces, AppLeavingEndsEveryPieceCall)
{
    FakeUpstream llm;
    ChatPace pace;
    pace.chars_per_second = 2; // each piece takes a quarter of a minute, an event every 0.5 s
    pace.chars_per_event = 1;
    llm.pace_chat(pace);
    Config config = piece_config(llm, 4);
    config.timing.call_cap = 600s; // only the app's leaving may end the pieces
    RunningGateway gw(config);
    {
        RawClient app(gw.port());
        app.post("/gcloud/translate", json{{"content", text_of(kParagraphs)}, {"target", "en"}}.dump());
        ASSERT_TRUE(llm.wait_for_writing(4)) << llm.writing() << " writing, " << llm.user_messages().size() << " sent";
    } // hangs up
    // Well before the shortest of them (30 characters, 15 s) would have ended by itself.
    EXPECT_TRUE(llm.wait_for_writing(0, 10s));
    ASSERT_TRUE(gw.wait_for_log("client left")) << gw.log_text();
    EXPECT_EQ(llm.user_messages().size(), 4u); // none started after
}

TEST(LlmPieces, AnotherUsersTextIsNotQueuedBehindAHeavyUsersPieces)
{
    // Two users of one keys file: "abc" is heavy's token, "def" light's.
    char path[] = "/tmp/ondrel-keys-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << "heavy sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                           "light sha256:cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34\n";
    struct Remove
    {
        const char *p;
        ~Remove() { std::remove(p); }
    } remove{path};

    FakeUpstream llm;
    ChatPace pace;
    pace.first_byte = 1s; // every piece holds its slot a second
    llm.pace_chat(pace);
    Config config = piece_config(llm, 2);
    config.llm_max_calls = 2;
    config.client_keys_file = path;
    config.service_token = "tok-shared-secret";
    config.timing.first_byte = 30s;
    config.timing.call_cap = 60s;
    RunningGateway gw(config);

    auto text = [](const std::string &who, int n) {
        std::string t;
        for (int i = 1; i <= n; ++i)
            t += (i > 1 ? "\n\n" : "") + who + " paragraph number " + std::to_string(i) + ".";
        return t;
    };
    // Heavy's six texts of two pieces each fill both slots and queue ten pieces.
    const httplib::Headers heavy{{"Authorization", "Bearer abc"}}, light{{"Authorization", "Bearer def"}},
        op{{"Authorization", "Bearer tok-shared-secret"}};
    std::vector<std::thread> apps;
    std::vector<int> codes(7);
    for (int t = 0; t < 6; ++t)
        apps.emplace_back([&, t] {
            auto r = gw.post_json("/gcloud/translate",
                                  {{"content", text("heavy" + std::to_string(t), 2)}, {"target", "en"}}, heavy);
            codes[t] = r ? r->status : 0;
        });
    // All six inside the gateway (the scrape counts itself too).
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
        auto m = gw.get("/metrics", op);
        if (m && m->body.find("ondrel_requests_in_flight 7\n") != std::string::npos)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << (m ? m->body : "no /metrics");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(llm.wait_for_writing(2));
    apps.emplace_back([&] {
        auto r = gw.post_json("/gcloud/translate", {{"content", text("light", 2)}, {"target", "en"}}, light);
        codes[6] = r ? r->status : 0;
    });
    for (auto &a : apps)
        a.join();
    EXPECT_EQ(codes, (std::vector<int>(7, 200)));

    // First come, first served would start light's pieces 13th and 14th. Each
    // user taking turns starts them among the next few, with seconds to spare
    // (heavy's pieces end one second apart, two at a time).
    const std::vector<std::string> sent = llm.user_messages();
    ASSERT_EQ(sent.size(), 14u);
    std::vector<size_t> light_at;
    for (size_t i = 0; i < sent.size(); ++i)
        if (sent[i].rfind("light", 0) == 0)
            light_at.push_back(i + 1);
    ASSERT_EQ(light_at.size(), 2u);
    EXPECT_LE(light_at[1], 8u) << "light's pieces started " << light_at[0] << "th and " << light_at[1] << "th";

    // How long each user's calls waited, by user.
    const auto m = gw.get("/metrics", op);
    ASSERT_TRUE(m);
    EXPECT_NE(m->body.find("# TYPE ondrel_queue_wait_seconds histogram"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_queue_wait_seconds_count{user=\"heavy\"} 12\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_queue_wait_seconds_count{user=\"light\"} 2\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("ondrel_queue_wait_seconds_bucket{user=\"light\",le=\"+Inf\"} 2\n"), std::string::npos);
}

TEST(FirstByte, ColdModelIsWaitedForWithTheAppKeptAlive)
{
    const struct
    {
        const char *name;
        const char *path;
        json request;
        std::chrono::milliseconds model_ready; // until the model's first byte
        int code;
        json msg;
    } cases[] = {
        {"translation",
         "/gcloud/translate",
         {{"content", "cold start"}, {"target", "en"}},
         1500ms,
         200,
         {{"translatedText", "COLD START"}}},
        {"long translation",
         "/gcloud/translate",
         {{"content", text_of(kParagraphs)}, {"target", "en"}},
         1500ms,
         200,
         {{"translatedText", kTranslated}}},
        {"improvement", "/gcloud/gpt", {{"question", "polish this"}}, 1500ms, 200, "POLISH THIS"},
        {"a model that never answers", "/gcloud/gpt", {{"question", "q"}}, 60s, 504, "upstream did not answer in time"},
    };
    for (const auto &c : cases) {
        FakeUpstream llm;
        ChatPace pace;
        pace.first_byte = c.model_ready;
        llm.pace_chat(pace);
        Config config = piece_config(llm, 4);
        // Far below the model's load time: only the first-byte limit lets it through.
        config.timing.translate_idle = 300ms;
        config.timing.chat_idle = 300ms;
        config.timing.first_byte = 4000ms;
        config.timing.commit_after = 100ms;
        config.timing.keepalive_interval = 100ms;
        RunningGateway gw(config);
        const auto r = gw.post_json(c.path, c.request);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(reply_json(r), (json{{"code", c.code}, {"msg", c.msg}})) << c.name;
        // Spaces went out while the model said nothing, not only the one that commits the reply.
        EXPECT_EQ(r->body.rfind("   ", 0), 0u) << c.name << ": " << r->body.substr(0, 40);
    }
}

} // namespace
} // namespace ondrel::gw::test
