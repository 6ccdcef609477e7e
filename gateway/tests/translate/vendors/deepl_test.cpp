// DeepL as the gateway drives it: its host by key, what it is sent, how its
// replies, good and bad, become the app's reply, and how a user's glossary
// becomes a glossary on DeepL's side.

#include "common/text.h"
#include "support/fake_upstream.h"
#include "translate/vendors/deepl.h"
#include "translate/vendors/libretranslate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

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

// ------------------------------------------------------------ glossaries

// DeepL's v2 glossary API as its reference describes it, independently of the
// gateway's code: POST /v2/glossaries makes one from TSV entries (201 with its
// glossary_id), GET /v2/glossaries lists them, DELETE /v2/glossaries/{id}
// removes one (204), and /v2/translate applies one named by glossary_id to a
// text whose source_lang is the glossary's (404 for an id it does not know).
class FakeDeepl
{
public:
    struct Made
    {
        std::string name, source_lang, target_lang, entries;
    };

    FakeDeepl()
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        server_.Post("/v2/glossaries", [this](const auto &req, auto &res) { create(req, res); });
        server_.Get("/v2/glossaries", [this](const auto &req, auto &res) { list(req, res); });
        server_.Delete(R"(/v2/glossaries/([^/]+))", [this](const auto &req, auto &res) { remove(req, res); });
        server_.Post("/v2/translate", [this](const auto &req, auto &res) { translate(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        backlog_.raise();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeDeepl()
    {
        release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Glossaries are made only once release() is called (bounded wait).
    void hold_creation()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Creation answered with this instead (a plan or language pair without glossaries).
    void refuse_creation(int status, std::string body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusal_ = {status, std::move(body)};
    }
    // Glossaries deleted on DeepL's side (by hand, by another tool).
    void lose_glossaries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        glossaries_.clear();
    }
    // Every glossary lost, and every one made from now on at once again.
    void lose_every_glossary()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        glossaries_.clear();
        lose_always_ = true;
    }

    std::vector<Recorded> requests(const std::string &method, const std::string &path_prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Recorded> out;
        for (const Recorded &r : requests_)
            if (r.method == method && r.path.rfind(path_prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
    std::vector<Recorded> creations() const { return requests("POST", "/v2/glossaries"); }
    std::vector<Recorded> translations() const { return requests("POST", "/v2/translate"); }
    std::vector<Recorded> deletions() const { return requests("DELETE", "/v2/glossaries/"); }
    std::map<std::string, Made> glossaries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return glossaries_;
    }
    bool wait_for_deletions(size_t n) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            return std::count_if(requests_.begin(), requests_.end(),
                                 [](const Recorded &r) { return r.method == "DELETE"; })
                >= static_cast<long>(n);
        });
    }

private:
    static void error(httplib::Response &res, int status, const std::string &message)
    {
        res.status = status;
        res.set_content(json{{"message", message}}.dump(), "application/json");
    }

    bool admit(const httplib::Request &req, httplib::Response &res)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Recorded r;
            r.method = req.method;
            r.path = req.path;
            r.body = req.body;
            r.headers = req.headers;
            requests_.push_back(std::move(r));
        }
        changed_.notify_all();
        if (req.get_header_value("Authorization") != "DeepL-Auth-Key dl-key") {
            error(res, 403, "Authorization failure, check auth_key");
            return false;
        }
        return true;
    }

    void create(const httplib::Request &req, httplib::Response &res)
    {
        if (!admit(req, res))
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return !held_; });
        if (refusal_.first) {
            res.status = refusal_.first;
            res.set_content(refusal_.second, "application/json");
            return;
        }
        const json b = json::parse(req.body, nullptr, false);
        const auto field = [&](const char *name) {
            return b.is_object() && b.contains(name) && b[name].is_string() ? b[name].get<std::string>() : "";
        };
        Made g{field("name"), ascii_lower(field("source_lang")), ascii_lower(field("target_lang")), field("entries")};
        const std::string format = field("entries_format");
        if (g.name.empty() || g.source_lang.empty() || g.target_lang.empty() || g.entries.empty()
            || (format != "tsv" && !format.empty()))
            return error(res, 400, "Missing or invalid argument");
        std::istringstream lines(g.entries);
        for (std::string line; std::getline(lines, line);)
            if (std::count(line.begin(), line.end(), '\t') != 1 || line.front() == '\t' || line.back() == '\t')
                return error(res, 400, "Invalid glossary entries provided");
        const std::string id = "5e1d0c2a-0000-4000-8000-" + std::to_string(100000000000 + ++made_);
        glossaries_[id] = g;
        res.status = 201;
        res.set_content(json{{"glossary_id", id},
                             {"ready", true},
                             {"name", g.name},
                             {"source_lang", g.source_lang},
                             {"target_lang", g.target_lang},
                             {"creation_time", "2024-05-01T12:00:00.000Z"},
                             {"entry_count", std::count(g.entries.begin(), g.entries.end(), '\n')}}
                            .dump(),
                        "application/json");
    }

    void list(const httplib::Request &req, httplib::Response &res)
    {
        if (!admit(req, res))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        json all = json::array();
        for (const auto &[id, g] : glossaries_)
            all.push_back({{"glossary_id", id},
                           {"name", g.name},
                           {"ready", true},
                           {"source_lang", g.source_lang},
                           {"target_lang", g.target_lang},
                           {"creation_time", "2024-05-01T12:00:00.000Z"},
                           {"entry_count", 1}});
        res.set_content(json{{"glossaries", all}}.dump(), "application/json");
    }

    void remove(const httplib::Request &req, httplib::Response &res)
    {
        if (!admit(req, res))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (glossaries_.erase(req.matches[1].str()) == 0)
            return error(res, 404, "Glossary not found");
        res.status = 204;
    }

    void translate(const httplib::Request &req, httplib::Response &res)
    {
        if (!admit(req, res))
            return;
        const json b = json::parse(req.body, nullptr, false);
        std::string text = b["text"][0];
        if (b.contains("glossary_id")) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = glossaries_.find(b["glossary_id"].get<std::string>());
            if (it == glossaries_.end() || lose_always_)
                return error(res, 404, "Glossary not found");
            const Made &g = it->second;
            if (!b.contains("source_lang") || ascii_lower(b["source_lang"].get<std::string>()) != g.source_lang)
                return error(res, 400, "Value for 'source_lang' must match the glossary's source language");
            if (ascii_lower(b["target_lang"].get<std::string>()).rfind(g.target_lang, 0) != 0)
                return error(res, 400, "Value for 'target_lang' must match the glossary's target language");
            std::istringstream lines(g.entries);
            for (std::string line; std::getline(lines, line);) {
                const std::string from = line.substr(0, line.find('\t')), to = line.substr(line.find('\t') + 1);
                for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                    text.replace(at, from.size(), to);
            }
        }
        res.set_content(
            json{{"translations", {{{"detected_source_language", "ZH"}, {"text", "T(" + text + ")"}}}}}.dump(),
            "application/json");
    }

    httplib::Server server_;
    ListenBacklog backlog_{server_};
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Recorded> requests_;
    std::map<std::string, Made> glossaries_; // by id
    std::pair<int, std::string> refusal_{0, {}};
    bool held_ = false, lose_always_ = false;
    long long made_ = 0;
};

// A glossary file the test rewrites.
class GlossaryFile
{
public:
    explicit GlossaryFile(const std::string &text)
    {
        char name[] = "/tmp/ondrel-deepl-glossary-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = name;
        write(text);
    }
    ~GlossaryFile() { std::remove(path_.c_str()); }
    void write(const std::string &text) const { std::ofstream(path_, std::ios::trunc) << text; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

const char kTerms[] = "林晓月\tLin Xiaoyue\n星河计划\tStar River Project\n";

Config deepl_config(const FakeDeepl &deepl, const std::string &glossary_file)
{
    Config c = test_config();
    c.translators = {"deepl"};
    c.vendor_settings["ONDREL_DEEPL_API_KEY"] = "dl-key";
    c.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();
    c.glossary_file = glossary_file;
    return c;
}

json translate(RunningGateway &gw, const std::string &content, const std::string &target = "en")
{
    return reply_json(gw.post_json("/gcloud/translate", {{"content", content}, {"target", target}}));
}

std::multiset<std::string> lines_of(const std::string &text)
{
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

TEST(DeeplGlossary, OneGlossaryPerDirectionIsMadeOnceAndNamedInEachTranslation)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    RunningGateway gw(deepl_config(deepl, file.path()));

    const struct
    {
        const char *target, *text, *source_lang, *expected;
    } cases[] = {
        {"en", "林晓月加入了星河计划。", "ZH", "T(Lin Xiaoyue加入了Star River Project。)"},
        {"en", "星河计划启动。", "ZH", "T(Star River Project启动。)"},
        {"zh-cn", "Lin Xiaoyue leads the Star River Project.", "EN", "T(林晓月 leads the 星河计划.)"},
        {"zh-cn", "Ask Lin Xiaoyue.", "EN", "T(Ask 林晓月.)"},
    };
    for (const auto &c : cases) {
        const json reply = translate(gw, c.text, c.target);
        EXPECT_EQ(reply["msg"]["translatedText"], c.expected) << c.text;
        const json sent = deepl.translations().back().json_body();
        EXPECT_EQ(sent["source_lang"], c.source_lang) << c.text;
        EXPECT_EQ(sent["target_lang"], deepl_target(c.target)) << c.text;
        EXPECT_TRUE(sent.contains("glossary_id")) << c.text;
    }

    // One glossary each way, with the entries of that direction.
    const auto made = deepl.glossaries();
    ASSERT_EQ(deepl.creations().size(), 2u);
    ASSERT_EQ(made.size(), 2u);
    std::map<std::string, FakeDeepl::Made> by_pair;
    for (const auto &[id, g] : made)
        by_pair[g.source_lang + "-" + g.target_lang] = g;
    EXPECT_EQ(lines_of(by_pair["zh-en"].entries), lines_of(kTerms));
    EXPECT_EQ(lines_of(by_pair["en-zh"].entries), lines_of("Lin Xiaoyue\t林晓月\nStar River Project\t星河计划\n"));
    EXPECT_NE(by_pair["zh-en"].name, by_pair["en-zh"].name);
    EXPECT_TRUE(deepl.deletions().empty());
}

TEST(DeeplGlossary, RequestsArrivingWhileItIsMadeWaitForThatOneGlossary)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    RunningGateway gw(deepl_config(deepl, file.path()));
    deepl.hold_creation();
    constexpr size_t kRequests = 4;
    std::vector<json> replies(kRequests);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kRequests; ++i)
        clients.emplace_back([&, i] { replies[i] = translate(gw, "林晓月第" + std::to_string(i) + "次"); });
    // Every request is in the gateway before the glossary exists.
    for (int i = 0; i < 500 && gw.gateway().in_flight() < kRequests; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gw.gateway().in_flight(), kRequests);
    deepl.release();
    for (auto &t : clients)
        t.join();

    EXPECT_EQ(deepl.creations().size(), 1u);
    const auto sent = deepl.translations();
    ASSERT_EQ(sent.size(), kRequests);
    const std::string id = deepl.glossaries().begin()->first;
    for (const Recorded &r : sent)
        EXPECT_EQ(r.json_body()["glossary_id"], id);
    for (size_t i = 0; i < kRequests; ++i)
        EXPECT_EQ(replies[i]["msg"]["translatedText"], "T(Lin Xiaoyue第" + std::to_string(i) + "次)");
}

TEST(DeeplGlossary, AChangedGlossaryIsMadeAnewAndTheOldOneDeleted)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    RunningGateway gw(deepl_config(deepl, file.path()));
    EXPECT_EQ(translate(gw, "林晓月来了。")["msg"]["translatedText"], "T(Lin Xiaoyue来了。)");
    const std::string old_id = deepl.glossaries().begin()->first;

    file.write("林晓月\tXiaoyue Lin\n");
    std::string why;
    ASSERT_TRUE(gw.gateway().reload_glossary(&why)) << why;
    EXPECT_EQ(translate(gw, "林晓月走了。")["msg"]["translatedText"], "T(Xiaoyue Lin走了。)");
    EXPECT_EQ(deepl.creations().size(), 2u);
    ASSERT_TRUE(deepl.wait_for_deletions(1));
    EXPECT_EQ(deepl.deletions()[0].path, "/v2/glossaries/" + old_id);
    const auto left = deepl.glossaries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second.entries, "林晓月\tXiaoyue Lin\n");
    EXPECT_EQ(deepl.translations().back().json_body()["glossary_id"], left.begin()->first);
}

TEST(DeeplGlossary, ARestartedGatewayUsesTheGlossaryItMadeBefore)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    {
        RunningGateway gw(deepl_config(deepl, file.path()));
        translate(gw, "林晓月来了。");
    }
    RunningGateway gw(deepl_config(deepl, file.path()));
    EXPECT_EQ(translate(gw, "林晓月又来了。")["msg"]["translatedText"], "T(Lin Xiaoyue又来了。)");
    EXPECT_EQ(deepl.creations().size(), 1u);
    EXPECT_EQ(deepl.glossaries().size(), 1u);
}

TEST(DeeplGlossary, ARefusedGlossaryIsLoggedOnceAndTranslationsGoWithoutIt)
{
    const struct
    {
        const char *name;
        int status;
        const char *body;
        size_t creations; // after three requests
    } cases[] = {
        {"plan without glossaries", 403, R"({"message":"Access to glossaries is not allowed"})", 1},
        {"language pair", 400, R"({"message":"Unsupported glossary language pair"})", 1},
        {"quota used up", 456, R"({"message":"Quota exceeded"})", 1},
        // Its own trouble, not a refusal: the next request asks again.
        {"server error", 500, R"({"message":"Internal error"})", 3},
    };
    for (const auto &c : cases) {
        FakeDeepl deepl;
        deepl.refuse_creation(c.status, c.body);
        GlossaryFile file(kTerms);
        RunningGateway gw(deepl_config(deepl, file.path()));
        for (int i = 0; i < 3; ++i) {
            const std::string text = "林晓月" + std::to_string(i);
            EXPECT_EQ(translate(gw, text)["msg"]["translatedText"], "T(" + text + ")") << c.name;
            EXPECT_EQ(deepl.translations().back().json_body(), (json{{"text", {text}}, {"target_lang", "EN-US"}}))
                << c.name;
        }
        EXPECT_EQ(deepl.creations().size(), c.creations) << c.name;
        size_t logged = 0;
        for (const std::string &line : gw.log_lines())
            logged += line.find("DeepL glossary") != std::string::npos
                || line.find("DeepL refused the glossary") != std::string::npos;
        EXPECT_EQ(logged, c.creations) << c.name << "\n" << gw.log_text();
    }
}

TEST(DeeplGlossary, AGlossaryDeeplLostIsMadeAgainOnce)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    RunningGateway gw(deepl_config(deepl, file.path()));
    translate(gw, "林晓月来了。");
    deepl.lose_glossaries();
    EXPECT_EQ(translate(gw, "林晓月又来了。")["msg"]["translatedText"], "T(Lin Xiaoyue又来了。)");
    EXPECT_EQ(deepl.creations().size(), 2u);
    EXPECT_EQ(deepl.translations().size(), 3u); // the 404 and the one after

    // Lost again at once: made again once, and the 404 is the answer.
    deepl.lose_every_glossary();
    EXPECT_EQ(translate(gw, "林晓月走了。")["code"], 502);
    EXPECT_EQ(deepl.creations().size(), 3u);
    EXPECT_EQ(deepl.translations().size(), 5u);
}

TEST(DeeplGlossary, WithoutTermsInTheTextTheRequestIsAsBefore)
{
    FakeDeepl deepl;
    GlossaryFile file(kTerms);
    const struct
    {
        const char *name;
        std::string glossary_file;
        std::string text;
    } cases[] = {
        {"no glossary", "", "林晓月来了。"},
        {"no term in the text", file.path(), "今天下雨。"},
    };
    for (const auto &c : cases) {
        RunningGateway gw(deepl_config(deepl, c.glossary_file));
        EXPECT_EQ(translate(gw, c.text)["msg"]["translatedText"], "T(" + c.text + ")") << c.name;
        EXPECT_EQ(deepl.translations().back().json_body(), (json{{"text", {c.text}}, {"target_lang", "EN-US"}}))
            << c.name;
    }
    EXPECT_TRUE(deepl.requests("GET", "/").empty());
    EXPECT_TRUE(deepl.creations().empty());
}

TEST(DeeplGlossary, EntriesDeeplRefusesAreLeftOut)
{
    const std::string long_term(1025, 'a');
    const struct
    {
        const char *name;
        std::vector<GlossaryEntry> entries;
        std::string expected;
    } cases[] = {
        {"plain", {{"林晓月", "Lin Xiaoyue"}, {"星河", "Star River"}}, "林晓月\tLin Xiaoyue\n星河\tStar River\n"},
        {"control character", {{"林\x01晓月", "Lin"}, {"星河", "Star\x7F"}, {"甲", "A"}}, "甲\tA\n"},
        {"space at an end", {{"林晓月 ", "Lin"}, {"星河", " Star"}, {"乙", "B C"}}, "乙\tB C\n"},
        {"over 1024 bytes",
         {{"林", long_term}, {long_term, "L"}, {"丙", std::string(1024, 'c')}},
         "丙\t" + std::string(1024, 'c') + "\n"},
        {"nothing left", {{"林\t", "Lin"}}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(deepl_glossary_entries(TermMatcher(c.entries)), c.expected) << c.name;
}

} // namespace
} // namespace ondrel::gw::test
