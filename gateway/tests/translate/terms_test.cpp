// Names and terms one way across the pieces of a long text, and the
// glossary applied by the chat model: what the model is asked, what each
// call carries, what comes back, and what the cache keeps.

#include "support/fake_upstream.h"
#include "support/raw_socket.h"
#include "support/watchdog.h"
#include "translate/terms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace ondrel::gw::test {
namespace {

// ------------------------------------------------------------ the model
// Behaves as a real model does with names: it renders one the way its
// context shows ("林晓月 = Lin Xiaoyue" in the system message); left alone it
// may pick another rendering in each call; asked for a JSON object of the
// text's names and terms, it answers one.
class NameModel
{
public:
    struct Call
    {
        std::string system, user;
        size_t messages = 0;
        std::string last_role;
    };

    // Every rendering the model knows for each name, its favourite first.
    explicit NameModel(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names))
    {
        server_.Post(".*", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~NameModel()
    {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // What the question for the terms gets instead of the object.
    void answer_terms_with(int status, std::string body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        terms_status_ = status;
        terms_body_ = std::move(body);
    }
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    static bool asks_for_terms(const Call &c) { return c.system.find("JSON object") != std::string::npos; }
    std::vector<Call> translations() const
    {
        std::vector<Call> out;
        for (const Call &c : calls())
            if (!asks_for_terms(c))
                out.push_back(c);
        return out;
    }

private:
    void serve(const httplib::Request &req, httplib::Response &res)
    {
        const json body = json::parse(req.body, nullptr, false);
        Call call;
        if (body.is_object() && body["messages"].is_array()) {
            for (const json &m : body["messages"]) {
                if (m.value("role", "") == "system")
                    call.system += m.value("content", "");
                call.last_role = m.value("role", "");
            }
            call.messages = body["messages"].size();
            call.user = body["messages"].back().value("content", "");
        }
        int terms_status = 200;
        std::string terms_body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
            terms_status = terms_status_;
            terms_body = terms_body_;
        }
        if (asks_for_terms(call)) {
            if (!terms_body.empty() || terms_status != 200) {
                res.status = terms_status;
                res.set_content(terms_status == 200 ? chat_reply(terms_body) : terms_body, "application/json");
                return;
            }
            json found = json::object();
            for (const auto &name : names_)
                if (call.user.find(name.first) != std::string::npos)
                    found[name.first] = name.second.front();
            res.set_content(chat_reply("```json\n" + found.dump() + "\n```"), "application/json");
            return;
        }
        res.set_content(chat_reply(render(call)), "application/json");
    }

    // The text with each name rendered: as the context says, or else each
    // call that meets a name renders it the other way from the call before.
    std::string render(const Call &call)
    {
        std::string out = call.user;
        // Longest names first, so 星河计划 is not taken for 星河.
        std::vector<std::string> order;
        for (const auto &name : names_)
            order.push_back(name.first);
        std::sort(order.begin(), order.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (const std::string &name : order) {
            if (out.find(name) == std::string::npos)
                continue;
            std::string rendering;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rendering = names_.at(name)[met_[name]++ % names_.at(name).size()];
            }
            const std::string told = "\n" + name + " = ";
            if (const size_t at = call.system.find(told); at != std::string::npos) {
                const size_t from = at + told.size();
                rendering = call.system.substr(from, call.system.find('\n', from) - from);
            }
            for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + rendering.size()))
                out.replace(at, name.size(), rendering);
        }
        return out;
    }

    std::map<std::string, std::vector<std::string>> names_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, size_t> met_;
    int terms_status_ = 200;
    std::string terms_body_;
};

const std::map<std::string, std::vector<std::string>> kNames = {
    {"林晓月", {"Lin Xiaoyue", "Xiaoyue Lin"}},
    {"梯度裁剪", {"gradient clipping", "gradient cropping"}},
    {"星河计划", {"Xinghe Project", "Galaxy Plan"}},
};

// Six paragraphs, each a piece of its own under a 20-character piece size.
const std::vector<std::string> kParagraphs = {
    "林晓月在实验室里调试模型。",   "她发现梯度裁剪能让训练稳定。", "林晓月把结果写进了星河计划的报告。",
    "评审问梯度裁剪的阈值怎么选。", "林晓月说阈值取一点零。",       "星河计划因此用上了梯度裁剪。",
};

std::string story()
{
    std::string s;
    for (size_t i = 0; i < kParagraphs.size(); ++i)
        s += (i ? "\n\n" : "") + kParagraphs[i];
    return s;
}

Config model_config(const NameModel &model, bool terms_first)
{
    Config c = chat_test_config(model.url());
    c.llm_piece_chars = 20;
    c.llm_terms_first = terms_first;
    return c;
}

json translate(RunningGateway &gw, const std::string &text, const std::string &target = "en")
{
    return reply_json(gw.post_json("/gcloud/translate", {{"content", text}, {"target", target}}));
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A glossary file that lives as long as the test.
class GlossaryFile
{
public:
    explicit GlossaryFile(const std::string &text)
        : path_(::testing::TempDir() + "ondrel-glossary-" + std::to_string(++serial_) + ".tsv")
    {
        write(text);
    }
    ~GlossaryFile() { std::remove(path_.c_str()); }
    void write(const std::string &text) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
    const std::string &path() const { return path_; }

private:
    static inline std::atomic<int> serial_{0};
    std::string path_;
};

// Every "term = rendering" line a call carried.
std::vector<std::pair<std::string, std::string>> told_terms(const std::string &system)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = system.find('\n'); at != std::string::npos;) {
        const size_t end = system.find('\n', at + 1);
        const std::string line = system.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (const size_t eq = line.find(" = "); eq != std::string::npos && eq > 0)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 3));
        at = end;
    }
    return out;
}

// ------------------------------------------------------------ the model's answer read

TEST(ProposedTerms, OnlyPlainTermsOfTheTextAreTaken)
{
    const std::string content = "林晓月 met Dr. Chen at 星河计划. 林晓月 left.";
    const struct
    {
        const char *name;
        std::string answer;
        std::vector<GlossaryEntry> taken;
    } cases[] = {
        {"a bare object",
         R"({"林晓月": "Lin Xiaoyue", "星河计划": "Xinghe Project"})",
         {{"林晓月", "Lin Xiaoyue"}, {"星河计划", "Xinghe Project"}}},
        {"in a code fence with words around",
         "Here you are:\n```json\n{\"Dr. Chen\": \"陈博士\"}\n```\nHope this helps.",
         {{"Dr. Chen", "陈博士"}}},
        {"a term the text does not hold",
         R"({"林晓阳": "Lin Xiaoyang", "林晓月": "Lin Xiaoyue"})",
         {{"林晓月", "Lin Xiaoyue"}}},
        {"a single character would be found everywhere", R"({"林": "Lin"})", {}},
        {"renderings that are not text", R"({"林晓月": ["Lin"], "星河计划": 3, "Dr. Chen": null})", {}},
        {"a rendering over two lines", "{\"林晓月\": \"Lin\\nXiaoyue\"}", {}},
        {"an empty rendering", R"({"林晓月": "  "})", {}},
        {"spaces around are not part of it", R"({" 林晓月 ": " Lin Xiaoyue "})", {{"林晓月", "Lin Xiaoyue"}}},
        {"nested objects are no answer", R"({"names": {"林晓月": "Lin Xiaoyue"}})", {}},
        {"no object at all", "I cannot find any names.", {}},
        {"a list instead of an object", R"(["林晓月", "Lin Xiaoyue"])", {}},
        {"cut short", R"({"林晓月": "Lin Xiao)", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_proposed_terms(c.answer, content), c.taken);
    }
}

TEST(ProposedTerms, AnswersAreBoundedInTermsAndInLength)
{
    std::string content, answer = "{";
    for (size_t i = 0; i < 250; ++i) {
        const std::string term = "Term" + std::to_string(1000 + i);
        content += term + " ";
        answer += (i ? ", \"" : "\"") + term + "\": \"T" + std::to_string(i) + "\"";
    }
    answer += "}";
    // At most 200 proposals from one answer.
    EXPECT_EQ(read_proposed_terms(answer, content).size(), 200u);
    // A term or a rendering of up to 200 bytes, not more.
    const std::string long_term(200, 'x'), longer_term(201, 'y');
    const std::string text = long_term + " " + longer_term;
    const auto taken = read_proposed_terms(
        json{{long_term, "fits"}, {longer_term, "too long"}, {"x", std::string(201, 'r')}}.dump(), text);
    EXPECT_EQ(taken, (std::vector<GlossaryEntry>{{long_term, "fits"}}));
}

TEST(ProposedTerms, TheGlossaryWinsOverAProposalEvenInsideALongerTerm)
{
    const Glossary glossary({{"星河计划", "Galaxy Plan"}, {"林晓月", "Lin X. Yue"}, {"无关", "unrelated"}});
    const std::string content = "林晓月 joined 星河计划; 星河 shone; Dr. Chen came.";
    const auto terms = combine_terms(&glossary.for_target("en"), content,
                                     {{"林晓月", "Lin Xiaoyue"}, {"星河计划", "Xinghe"}, {"Dr. Chen", "陈博士"}});
    // The glossary's terms found in the text, then the proposals it leaves.
    EXPECT_EQ(
        terms,
        (std::vector<GlossaryEntry>{{"林晓月", "Lin X. Yue"}, {"星河计划", "Galaxy Plan"}, {"Dr. Chen", "陈博士"}}));
}

TEST(TranslationInstruction, CarriesTheTermsOneALine)
{
    const GlossaryEntry a{"林晓月", "Lin Xiaoyue"}, b{"梯度裁剪", "gradient clipping"};
    const std::string with = translation_instruction("en", {&a, &b});
    EXPECT_NE(with.find("English"), std::string::npos);
    EXPECT_NE(with.find("\n林晓月 = Lin Xiaoyue\n梯度裁剪 = gradient clipping"), std::string::npos);
    EXPECT_EQ(translation_instruction("zh-cn").find(" = "), std::string::npos);
}

// ------------------------------------------------------------ through the gateway

TEST(TermsFirst, EveryPieceRendersANameOneWay)
{
    const struct
    {
        const char *name;
        bool terms_first;
        bool one_way;
    } cases[] = {
        // Without the question the model drifts: the fault the question is for.
        {"pieces alone", false, false},
        {"asked for the terms first", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NameModel model(kNames);
        RunningGateway gw(model_config(model, c.terms_first));
        const json reply = translate(gw, story());
        ASSERT_EQ(reply["code"], 200) << reply.dump();
        const std::string text = reply["msg"]["translatedText"];
        bool one_way = true;
        for (const auto &name : kNames) {
            size_t ways = 0;
            for (const std::string &rendering : name.second)
                ways += occurrences(text, rendering) > 0;
            one_way = one_way && ways == 1;
        }
        EXPECT_EQ(one_way, c.one_way) << text;
        // Paragraphs in, paragraphs out, with their separators.
        EXPECT_EQ(occurrences(text, "\n\n"), kParagraphs.size() - 1);
        if (c.terms_first) {
            EXPECT_EQ(occurrences(text, "Lin Xiaoyue"), 3u) << text;
            EXPECT_EQ(occurrences(text, "gradient clipping"), 3u) << text;
            // One question for the whole text, then one call per piece.
            const auto calls = model.calls();
            ASSERT_EQ(calls.size(), kParagraphs.size() + 1);
            EXPECT_TRUE(NameModel::asks_for_terms(calls.front()));
            EXPECT_EQ(calls.front().user, story());
        }
    }
}

TEST(TermsFirst, EachCallCarriesOnlyTheTermsOfItsOwnTextAndTheTextLast)
{
    GlossaryFile glossary(
        "# team glossary\n林晓月\tLin X. Yue\n星河计划\tGalaxy Plan\n星河\tStar River\n无关词\tunrelated\n");
    NameModel model(kNames);
    Config cfg = model_config(model, true);
    cfg.glossary_file = glossary.path();
    RunningGateway gw(cfg);
    const json reply = translate(gw, story());
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    const std::string text = reply["msg"]["translatedText"];
    // The glossary wins over the model's favourite, in every piece.
    EXPECT_EQ(occurrences(text, "Lin X. Yue"), 3u) << text;
    EXPECT_EQ(occurrences(text, "Galaxy Plan"), 2u) << text;
    EXPECT_EQ(occurrences(text, "Lin Xiaoyue") + occurrences(text, "Xiaoyue Lin") + occurrences(text, "Star River"), 0u)
        << text;
    const auto calls = model.translations();
    ASSERT_EQ(calls.size(), kParagraphs.size());
    for (const auto &call : calls) {
        SCOPED_TRACE(call.user);
        // The text to translate is the last message, and nothing else.
        EXPECT_EQ(call.last_role, "user");
        EXPECT_NE(std::find(kParagraphs.begin(), kParagraphs.end(), call.user), kParagraphs.end());
        for (const auto &term : told_terms(call.system))
            EXPECT_NE(call.user.find(term.first), std::string::npos) << term.first << " told but not in the text";
        EXPECT_EQ(call.system.find("无关词"), std::string::npos);
    }
    // A text of one piece: one call, told the glossary's terms it holds.
    const json one = translate(gw, kParagraphs[2]);
    EXPECT_EQ(one["msg"]["translatedText"], "Lin X. Yue把结果写进了Galaxy Plan的报告。");
    EXPECT_EQ(
        told_terms(model.calls().back().system),
        (std::vector<std::pair<std::string, std::string>>{{"林晓月", "Lin X. Yue"}, {"星河计划", "Galaxy Plan"}}));
}

TEST(TermsFirst, IntoChineseTheGlossaryIsReadBackwards)
{
    GlossaryFile glossary("林晓月\tLin Xiaoyue\n梯度裁剪\tgradient clipping\n");
    NameModel model(kNames);
    Config cfg = model_config(model, true);
    cfg.llm_piece_chars = 600;
    cfg.glossary_file = glossary.path();
    RunningGateway gw(cfg);
    ASSERT_EQ(translate(gw, "Lin Xiaoyue tuned the Gradient Clipping.", "zh-cn")["code"], 200);
    EXPECT_EQ(told_terms(model.calls().back().system),
              (std::vector<std::pair<std::string, std::string>>{{"Lin Xiaoyue", "林晓月"},
                                                                {"gradient clipping", "梯度裁剪"}}));
}

TEST(TermsFirst, AQuestionThatFailsOrIsNotAnsweredAsAskedStillTranslates)
{
    const struct
    {
        const char *name;
        int status;
        std::string body;
    } cases[] = {
        {"server error", 500, R"({"error":{"message":"boom"}})"},
        {"prose instead of an object", 200, "The names are Lin and Chen."},
        {"an object of the wrong shape", 200, R"({"names": ["林晓月"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NameModel model(kNames);
        model.answer_terms_with(c.status, c.body);
        RunningGateway gw(model_config(model, true));
        const json reply = translate(gw, story());
        ASSERT_EQ(reply["code"], 200) << reply.dump();
        EXPECT_EQ(occurrences(reply["msg"]["translatedText"].get<std::string>(), "\n\n"), kParagraphs.size() - 1);
        EXPECT_EQ(model.translations().size(), kParagraphs.size());
    }
}

TEST(TermsFirst, ACacheEntryMadeUnderAnotherGlossaryIsNotServed)
{
    GlossaryFile glossary("林晓月\tLin X. Yue\n");
    NameModel model(kNames);
    Config cfg = model_config(model, true);
    cfg.glossary_file = glossary.path();
    RunningGateway gw(cfg);
    for (const std::string &text : {kParagraphs[0], story()}) {
        SCOPED_TRACE(text);
        const size_t before = model.calls().size();
        EXPECT_NE(translate(gw, text)["msg"]["translatedText"].get<std::string>().find("Lin X. Yue"),
                  std::string::npos);
        const size_t after_first = model.calls().size();
        EXPECT_GT(after_first, before);
        // The same text again: the cache answers.
        translate(gw, text);
        EXPECT_EQ(model.calls().size(), after_first);
        // Another rendering, reloaded: asked again, and the new one comes back.
        glossary.write("林晓月\tLin Xiao-Yue\n");
        std::string why;
        ASSERT_TRUE(gw.gateway().reload_glossary(&why)) << why;
        const std::string again = translate(gw, text)["msg"]["translatedText"];
        EXPECT_NE(again.find("Lin Xiao-Yue"), std::string::npos) << again;
        EXPECT_EQ(again.find("Lin X. Yue"), std::string::npos) << again;
        EXPECT_GT(model.calls().size(), after_first);
        glossary.write("林晓月\tLin X. Yue\n");
        ASSERT_TRUE(gw.gateway().reload_glossary(&why)) << why;
    }
}

// The question for the terms can be let go like any call: the app leaving
// ends it and no piece starts; a stop returns with it under way.
TEST(TermsFirst, TheQuestionIsLetGoWhenTheAppLeavesOrTheGatewayStops)
{
    const Watchdog dog(60s);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the gateway stops" : "the app leaves");
        FakeUpstream llm;
        ChatPace pace;
        pace.chars_per_second = 2; // the question's answer would take minutes
        pace.chars_per_event = 1;
        pace.answer = [](const std::string &) { return std::string(600, '{'); };
        llm.pace_chat(pace);
        Config cfg = chat_test_config(llm.url("/v1"));
        cfg.llm_piece_chars = 20;
        cfg.timing.call_cap = 600s; // only the app's leaving may end it
        RunningGateway gw(cfg);
        {
            RawClient app(gw.port());
            app.post("/gcloud/translate", json{{"content", story()}, {"target", "en"}}.dump());
            ASSERT_TRUE(llm.wait_for_writing(1, 30s));
            if (stop) {
                gw.gateway().stop(); // returns: nothing is left locked
                EXPECT_TRUE(llm.wait_for_writing(0, 30s));
                continue;
            }
        } // hangs up
        EXPECT_TRUE(llm.wait_for_writing(0, 30s));
        ASSERT_TRUE(gw.wait_for_log("client left", 30s)) << gw.log_text();
        EXPECT_EQ(llm.user_messages().size(), 1u); // the question only: no piece started
        EXPECT_EQ(gw.gateway().in_flight(), 0u);
    }
}

TEST(TermsFirst, ABadGlossaryOnReloadIsRefusedAndTheOldOneStays)
{
    GlossaryFile glossary("林晓月\tLin X. Yue\n");
    NameModel model(kNames);
    Config cfg = model_config(model, true);
    cfg.glossary_file = glossary.path();
    RunningGateway gw(cfg);
    glossary.write("林晓月 without a tab\n");
    std::string why;
    EXPECT_FALSE(gw.gateway().reload_glossary(&why));
    EXPECT_NE(why.find(glossary.path() + ":1"), std::string::npos) << why;
    EXPECT_EQ(translate(gw, kParagraphs[0])["msg"]["translatedText"], "Lin X. Yue在实验室里调试模型。");
}

} // namespace
} // namespace ondrel::gw::test
