// The app's protocol as the service answers it: reply shapes, input checks
// and the texts' bounds, who is let in (the client token, each user's keys,
// their expiry and reloads), each user's glossary, "&" escaping and
// unconfigured back-ends.

#include "api/client_keys.h"
#include "support/fake_upstream.h"
#include "support/users.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

class Protocol : public ::testing::Test
{
protected:
    FakeUpstream llm;
    // Points the model back-end at the fake upstream and returns the settings by value, so a test
    // can alter its copy before starting a gateway from it.
    Config config()
    {
        Config c = test_config();
        c.llm_url = llm.url("/v1");
        c.llm_model = "test-model";
        return c;
    }
};

// One scripted model answer serves both routes, and the two replies wrap it differently: a
// translation sits in an object under "msg", an answer to a question is the "msg" string itself.
TEST_F(Protocol, SuccessRepliesHaveTheShapeTheAppReads)
{
    llm.respond({200, chat_reply("译文")});
    RunningGateway gw(config());

    const auto t = gw.post_json("/gcloud/translate", {{"content", "text"}, {"target", "zh-cn"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(t->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const json tj = reply_json(t);
    // The type is checked apart from the value because json compares numbers across types: 200.0
    // would equal 200 on the next line.
    ASSERT_TRUE(tj["code"].is_number_integer());
    EXPECT_EQ(tj["code"], 200);
    EXPECT_EQ(tj["msg"]["translatedText"], "译文");

    const auto g = gw.post_json("/gcloud/gpt", {{"question", "q"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    // Comparing whole objects also fails on an additional member, which checking the members one
    // by one would let through.
    EXPECT_EQ(reply_json(g), (json{{"code", 200}, {"msg", "译文"}}));
}

// No model answer is scripted here, since no row may get as far as the model.
TEST_F(Protocol, BadClientInputIs400AndNeverReachesTheBackend)
{
    RunningGateway gw(config());
    // The rows go from text that is no JSON, through JSON that is no object, to missing members,
    // wrong types and unknown targets. "EN" shows that the case of a target counts, "zh" that the
    // start of "zh-cn" is not enough, and the last translation row that text after a complete
    // object spoils it.
    const struct
    {
        const char *path;
        std::string body;
    } cases[] = {
        {"/gcloud/translate", "not json"},
        {"/gcloud/translate", ""},
        {"/gcloud/translate", "[\"content\", \"target\"]"},
        {"/gcloud/translate", "\"a string\""},
        {"/gcloud/translate", "null"},
        {"/gcloud/translate", "{}"},
        {"/gcloud/translate", R"({"content":"x"})"},
        {"/gcloud/translate", R"({"target":"en"})"},
        {"/gcloud/translate", R"({"content":1,"target":"en"})"},
        {"/gcloud/translate", R"({"content":null,"target":"en"})"},
        {"/gcloud/translate", R"({"content":["x"],"target":"en"})"},
        {"/gcloud/translate", R"({"content":"x","target":5})"},
        {"/gcloud/translate", R"({"content":"x","target":"fr"})"},
        {"/gcloud/translate", R"({"content":"x","target":"EN"})"},
        {"/gcloud/translate", R"({"content":"x","target":"zh"})"},
        {"/gcloud/translate", "{\"content\":\"\xff\xfe\",\"target\":\"en\"}"}, // not UTF-8
        {"/gcloud/translate", R"({"content":"x","target":"en"} trailing)"},
        {"/gcloud/gpt", "{}"},
        {"/gcloud/gpt", R"({"question":42})"},
        {"/gcloud/gpt", R"({"question":{"text":"x"}})"},
        {"/gcloud/gpt", "[]"},
    };
    for (const auto &c : cases) {
        // Sent as raw text: post_json takes a JSON value and could not carry the malformed rows.
        const auto r = gw.post(c.path, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 400) << c.body;
        const json j = reply_json(r);
        EXPECT_EQ(j["code"], 400) << c.body;
        // The wording is left open, but there must be some. is_string() comes first because
        // get<std::string>() throws on another type.
        EXPECT_TRUE(j["msg"].is_string() && !j["msg"].get<std::string>().empty()) << c.body;
    }
    // Checked once for the whole table, so a failure here does not tell which row got through.
    EXPECT_EQ(llm.count(), 0u);
}

// Both routes are tried exactly at their bound and one character above it, which pins the bound
// itself as allowed.
TEST_F(Protocol, TextsAreBoundedInCharactersNotBytes)
{
    // As shipped: a translation's content up to 10,000 characters, a question
    // up to 5,000, counted in characters (each of these takes three bytes).
    llm.respond({200, chat_reply("好")});
    RunningGateway gw(config());
    // Builds n copies of one three-byte character: 10,000 of them make 30,000 bytes. A bound
    // counted in bytes would refuse the rows that expect 200.
    auto chars = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "字";
        return s;
    };
    const struct
    {
        const char *path;
        const char *member;
        size_t length;
        int status;
    } cases[] = {
        {"/gcloud/translate", "content", 10000, 200},
        {"/gcloud/translate", "content", 10001, 413},
        {"/gcloud/gpt", "question", 5000, 200},
        {"/gcloud/gpt", "question", 5001, 413},
    };
    for (const auto &c : cases) {
        json body{{c.member, chars(c.length)}};
        // The path goes through std::string because comparing two char pointers with == would
        // compare addresses, not text.
        if (std::string(c.path) == "/gcloud/translate")
            body["target"] = "en";
        // Taken anew for each row, since the accepted rows before it have already raised the
        // total.
        const size_t calls = llm.count();
        const auto r = gw.post_json(c.path, body);
        ASSERT_TRUE(r) << c.member << " " << c.length;
        EXPECT_EQ(r->status, c.status) << c.member << " " << c.length;
        EXPECT_EQ(reply_json(r)["code"], c.status) << c.member << " " << c.length;
        if (c.status == 413) {
            // The bound in the message is computed as length - 1, which holds only while a refused
            // row is exactly one over: 10001 gives "longer than 10000 characters". A row further
            // over would need its bound written out.
            EXPECT_EQ(reply_json(r)["msg"],
                      std::string("member \"") + c.member + "\" longer than " + std::to_string(c.length - 1)
                          + " characters");
            EXPECT_EQ(llm.count(), calls) << "a refused text reached the model";
        }
    }
}

// Setting service_token is what switches the check on. The test after this one covers a gateway
// without it.
TEST_F(Protocol, ClientTokenIsCheckedWhenConfigured)
{
    llm.respond({200, chat_reply("ok")});
    Config c = config();
    c.service_token = "tok-123456";
    RunningGateway gw(c);

    // The scheme may be in either case and spaces around the token are dropped, but the token must
    // match whole: one character short, one too many or another case is refused, as is the right
    // token under another scheme or under none.
    const struct
    {
        const char *authorization; // nullptr: header absent
        int status;
    } cases[] = {
        {nullptr, 401},
        {"Bearer tok-123456", 200},
        {"bearer tok-123456", 200},
        {"Bearer  tok-123456 ", 200},
        {"Bearer tok-12345", 401},
        {"Bearer tok-1234567", 401},
        {"Bearer TOK-123456", 401},
        {"Bearer ", 401},
        {"Basic tok-123456", 401},
        {"tok-123456", 401},
    };
    size_t admitted = 0;
    for (const auto &k : cases) {
        httplib::Headers h;
        // A null row sends no header at all, which is a different case from "Bearer " with nothing
        // after it. Passing the null on as a string would be undefined.
        if (k.authorization)
            h.emplace("Authorization", k.authorization);
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << (k.authorization ? k.authorization : "(none)");
        EXPECT_EQ(reply_json(r)["code"], k.status);
        // The challenge header goes with a 401, so it is looked for on the refused rows.
        if (k.status == 401) {
            EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
        }
        // Adds 1 for a row that expects 200 and 0 otherwise, so the total follows the table when
        // rows are added. As it stands, it ends at 3.
        admitted += k.status == 200;
    }
    EXPECT_EQ(llm.count(), admitted); // rejected requests never reach the back-end

    // The table went through the question route alone. This request, without a header, shows that
    // the translation route is guarded too.
    const auto t = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 401);

    // Health checks carry no token.
    const auto h = gw.get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

// A client that still sends a token must keep working when the gateway has none set, so a header
// with an arbitrary token gets the same 200 as no header.
TEST_F(Protocol, WithoutTokenConfiguredAnyAuthorizationIsIgnored)
{
    llm.respond({200, chat_reply("ok")});
    RunningGateway gw(config());
    for (const httplib::Headers &h : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer whatever"}}}) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

// The app decodes character references in what it gets, so each "&" has to leave as "&amp;" for
// the user to see the back-end's text unchanged. A back-end's "&amp;" goes out as "&amp;amp;" and
// decodes to "&amp;" again; sent as it was, it would show as a lone "&".
TEST_F(Protocol, AmpersandsSurviveTheAppsReferenceDecoding)
{
    // Holds a bare ampersand, a complete reference and one without its semicolon. An escape that
    // skipped whatever already looks like a reference would fail on the last two.
    const std::string backend_text = "a & b &amp; &copy";
    const std::string expected = "a &amp; b &amp;amp; &amp;copy";

    FakeUpstream libre, deepl;
    llm.respond({200, chat_reply(backend_text)});
    libre.respond({200, json{{"translatedText", backend_text}}.dump()});
    // The innermost braces make one object and the pair around them an array holding it. With a
    // pair fewer, "translations" would be an object.
    deepl.respond({200, json{{"translations", {{{"detected_source_language", "EN"}, {"text", backend_text}}}}}.dump()});

    Config via_llm = config();
    Config via_libre = config();
    via_libre.translators = {"libretranslate"};
    via_libre.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = libre.url();
    Config via_deepl = config();
    via_deepl.translators = {"deepl"};
    via_deepl.vendor_settings["ONDREL_DEEPL_API_KEY"] = "k";
    via_deepl.vendor_settings["ONDREL_DEEPL_URL"] = deepl.url();

    // The same text comes back through three translators, each behind a gateway of its own that
    // ends with its round. front() names the translator in a failure and needs a list that is not
    // empty.
    for (const Config &c : {via_llm, via_libre, via_deepl}) {
        RunningGateway gw(c);
        const auto r = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(reply_json(r)["msg"]["translatedText"], expected) << c.translators.front();
    }
    // The answer to a question is escaped by the same rule, and it comes from the model whichever
    // translator is set.
    RunningGateway gw(via_llm);
    const auto g = gw.post_json("/gcloud/gpt", {{"question", "x"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(reply_json(g)["msg"], expected);
}

// A back-end without its settings does not keep the gateway from starting: it logs the gap and
// answers 503 on the routes that need it.
TEST_F(Protocol, UnconfiguredBackendsAnswer503)
{
    // Without the model's URL both routes fail, because the default translator is the model as
    // well. The other two configurations break translation alone, so their questions still get
    // 200.
    Config llm_off = config();
    llm_off.llm_url.clear();
    Config libre_no_url = config();
    libre_no_url.translators = {"libretranslate"};
    Config deepl_no_key = config();
    deepl_no_key.translators = {"deepl"};

    const struct
    {
        const char *name;
        Config config;
        int translate, gpt;
    } cases[] = {
        {"llm off", llm_off, 503, 503},
        {"libretranslate without URL", libre_no_url, 503, 200},
        {"deepl without key", deepl_no_key, 503, 200},
    };
    // Needed for the rows where the model stays configured and the question must succeed.
    llm.respond({200, chat_reply("ok")});
    for (const auto &k : cases) {
        RunningGateway gw(k.config);
        const auto t = gw.post_json("/gcloud/translate", {{"content", "x"}, {"target", "en"}});
        const auto g = gw.post_json("/gcloud/gpt", {{"question", "x"}});
        ASSERT_TRUE(t && g) << k.name;
        EXPECT_EQ(t->status, k.translate) << k.name;
        EXPECT_EQ(reply_json(t)["code"], k.translate) << k.name;
        EXPECT_EQ(g->status, k.gpt) << k.name;
        // The start-up log says what to set.
        EXPECT_NE(gw.log_text().find("answers 503"), std::string::npos) << k.name;
    }
}

// Blank text is valid input, unlike a missing member, and comes back byte for byte: neither
// trimmed nor turned into an empty string.
TEST_F(Protocol, BlankContentIsEchoedWithoutABackendCall)
{
    RunningGateway gw(config());
    const auto r = gw.post_json("/gcloud/translate", {{"content", " \n\t"}, {"target", "en"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 200}, {"msg", {{"translatedText", " \n\t"}}}}));
    EXPECT_EQ(llm.count(), 0u);
}

TEST_F(Protocol, UnknownRoutesGetJsonErrors)
{
    RunningGateway gw(config());
    // The second request uses a known path with the wrong method, and it too gets 404 rather than
    // 405. The list sends all three requests before the first reply is checked.
    for (const auto &r : {gw.get("/nope"), gw.get("/gcloud/gpt"), gw.post("/gcloud/other", "{}")}) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(reply_json(r)["code"], 404);
    }
}

// The fixture's key file already holds alice, whose token is "abc". The shared token comes from
// the settings, not from that file.
TEST_F(Users, EachUserIsKnownByTheirOwnTokenAndTheSharedTokenStillWorks)
{
    llm.respond({200, chat_reply("done")});
    std::string why;
    // Writes bob's hash to the key file and hands back his token. It has to come before the
    // gateway starts, which reads the file then and afterwards on a reload.
    const auto bob_key = add_client_key(keys.path(), "bob", &why);
    ASSERT_TRUE(bob_key) << why;
    const std::string *bob = &bob_key->token;
    RunningGateway gw(config());

    // The hash stored for alice is refused as a token, so knowing a line of the key file does not
    // let its reader in. Near misses of bob's and of the shared token are refused as well.
    const struct
    {
        std::string token;
        int status;
    } cases[] = {
        {"abc", 200},          {*bob, 200}, {"tok-shared-secret", 200}, {"abd", 401}, {kAbcHash, 401},
        {bob->substr(1), 401}, {"", 401},   {"tok-shared-secre", 401},
    };
    for (const auto &c : cases) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(c.token));
        ASSERT_TRUE(r) << c.token;
        EXPECT_EQ(r->status, c.status) << c.token;
        EXPECT_EQ(reply_json(r)["code"], c.status) << c.token;
        // The refusals share one message, so a reply does not tell a nearly right token from none.
        if (c.status == 401) {
            EXPECT_EQ(reply_json(r)["msg"], "missing or wrong service token");
        }
    }
    // One call for each of the three rows that expect 200.
    EXPECT_EQ(llm.count(), 3u);
    // Waits for the lines of all eight rows, since a log read too early could lack a user's name
    // and would make the checks for absent tokens mean little.
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 8));
    const std::string log = gw.log_text();
    EXPECT_NE(log.find("user=alice"), std::string::npos) << log;
    EXPECT_NE(log.find("user=bob"), std::string::npos) << log;
    EXPECT_EQ(log.find(*bob), std::string::npos);
    EXPECT_EQ(log.find("shared-secret"), std::string::npos);
}

TEST_F(Users, AReloadDropsARemovedUserAndAMalformedFileKeepsTheOldKeys)
{
    llm.respond({200, chat_reply("done")});
    // Bob's hash is just 64 letters with no known token behind it. He is there to be counted, not
    // to sign in.
    keys.write("alice sha256:" + kAbcHash + "\nbob sha256:" + std::string(64, 'b') + "\n");
    RunningGateway gw(config());
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    // A request without a reply becomes -1, so the comparison fails with a readable value instead
    // of reading through a null result.
    auto status = [&gw](const std::string &token) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(token));
        return r ? r->status : -1;
    };
    EXPECT_EQ(status("abc"), 200);

    // The first line is valid and the second is not. The file is refused as a whole: had its good
    // line been taken, the count would drop from 2 to 1 and bob would be lost.
    keys.write("alice sha256:" + kAbcHash + "\nnot a line\n");
    std::string why;
    EXPECT_FALSE(gw.gateway().reload_client_keys(&why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    EXPECT_EQ(status("abc"), 200);

    // A valid file replaces the whole set, so alice's token stops working at once. The shared
    // token is unaffected, as it is no part of the file.
    keys.write("bob sha256:" + std::string(64, 'b') + "\n");
    EXPECT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
    EXPECT_EQ(gw.gateway().client_key_count(), 1u);
    EXPECT_EQ(status("abc"), 401);
    EXPECT_EQ(status("tok-shared-secret"), 200);
}

TEST_F(Users, TwoKeysOfOneUserBothWorkUntilOneIsRevokedAndLogAndMetricsNameThemById)
{
    llm.respond({200, chat_reply("done")});
    std::string why;
    // The last argument is the key's last valid day, counted from 1970-01-01. The key ends when
    // that day does: (20513 + 1) * 86400 = 1772409600, the expiry the metrics show below.
    const auto second = add_client_key(keys.path(), "alice", &why, 20513); // through 2026-03-01
    ASSERT_TRUE(second) << why;
    const auto far = add_client_key(keys.path(), "bob", &why, 2932896); // through 9999-12-31
    ASSERT_TRUE(far) << why;
    RunningGateway gw(config());
    auto status = [&gw](const std::string &token) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(token));
        return r ? r->status : -1;
    };
    EXPECT_EQ(status("abc"), 200);
    EXPECT_EQ(status(second->token), 200);

    // The key is named by its id, the first 8 digits of its hash, so revoking needs no token and
    // leaves alice's second key alone.
    ASSERT_TRUE(revoke_client_key(keys.path(), "ba7816bf", &why)) << why;
    EXPECT_EQ(status("abc"), 200); // the file is read on SIGHUP, not before
    ASSERT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
    // Three keys were loaded and one is gone: alice's second and bob's remain.
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    // After the reload a revoked key is simply unknown, and gets the same words as a token that
    // never existed.
    const auto refused = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(reply_json(refused), (json{{"code", 401}, {"msg", "missing or wrong service token"}}));
    EXPECT_EQ(status(second->token), 200);

    // Five questions were sent: four accepted and the one refused after the reload.
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 5));
    const std::string log = gw.log_text();
    EXPECT_NE(log.find("POST /gcloud/gpt 200"), std::string::npos) << log;
    // The line break in the pattern pins the id as the end of the line, so a longer piece of the
    // hash would not match.
    EXPECT_NE(log.find("user=alice key=ba7816bf\n"), std::string::npos) << log;
    EXPECT_NE(log.find("user=alice key=" + second->id + "\n"), std::string::npos) << log;
    const auto m = gw.get("/metrics", bearer("tok-shared-secret"));
    ASSERT_TRUE(m);
    // The revoked key keeps its count of 2, from the requests before and after the file was
    // changed; the refused one is not added. A key that was never used is listed with 0.
    for (const std::string &line :
         {std::string("ondrel_client_key_requests_total{user=\"alice\",key=\"ba7816bf\"} 2\n"),
          "ondrel_client_key_requests_total{user=\"alice\",key=\"" + second->id + "\"} 2\n",
          // The end of 2026-03-01, UTC.
          "ondrel_client_key_expiry_timestamp_seconds{user=\"alice\",key=\"" + second->id + "\"} 1772409600\n",
          // Beyond what a time_point of the system clock holds (2262).
          "ondrel_client_key_expiry_timestamp_seconds{user=\"bob\",key=\"" + far->id + "\"} 253402300800\n",
          "ondrel_client_key_requests_total{user=\"bob\",key=\"" + far->id + "\"} 0\n"})
        EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
    // Neither tokens nor whole hashes: an id is 8 of the hash's 64 digits.
    for (const std::string &secret : {second->token, kAbcHash, kAbcHash.substr(0, 12)}) {
        // The 12-digit piece catches an id cut longer than 8 digits, which a search for the whole
        // hash would miss.
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(m->body.find(secret), std::string::npos) << secret;
    }
}

// The fixture's clock starts at 2026-03-01T00:00:20Z and moves only when the test advances it, so
// both sides of midnight can be hit to the millisecond.
TEST_F(Users, AnExpiredKeyIs401KeyExpiredNamingNoUserAndAKeyWorksThroughItsLastDay)
{
    llm.respond({200, chat_reply("done")});
    keys.write("alice sha256:" + kAbcHash + " expires=2026-03-01\n"); // today
    std::string why;
    // A day already past is accepted when a key is added, which gives an expired key without
    // moving the clock.
    const auto bob = add_client_key(keys.path(), "bob", &why, 20512); // 2026-02-28: yesterday
    ASSERT_TRUE(bob) << why;
    RunningGateway gw(config());
    auto post = [&gw](const std::string &token) {
        return gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(token));
    };
    EXPECT_EQ(post("abc")->status, 200);
    // Expiry is checked on the reporting routes as well as on the question route.
    for (const char *path : {"/gcloud/gpt", "/usage", "/metrics"}) {
        SCOPED_TRACE(path);
        const auto r = std::string(path) == "/gcloud/gpt" ? post(bob->token) : gw.get(path, bearer(bob->token));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        // The holder of an expired key is told so, unlike the holder of an unknown one, but not
        // whose key it was.
        EXPECT_EQ(reply_json(r), (json{{"code", 401}, {"msg", "key expired"}}));
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(r->body.find("bob"), std::string::npos) << r->body;
    }

    // At 00:00:20 the day has 86,380,000 ms left. Advancing by one less stops at its last
    // millisecond.
    clock.advance(std::chrono::milliseconds(86379999)); // 2026-03-01T23:59:59.999Z
    EXPECT_EQ(post("abc")->status, 200);
    clock.advance(std::chrono::milliseconds(1)); // the next day
    // Nothing was reloaded since the last accepted request: the expiry is held against the clock
    // as requests come in.
    const auto r = post("abc");
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 401}, {"msg", "key expired"}}));
    EXPECT_EQ(r->body.find("alice"), std::string::npos) << r->body;
    EXPECT_EQ(post("tok-shared-secret")->status, 200);
    // Two questions with "abc" while it was valid and one with the shared token.
    EXPECT_EQ(llm.count(), 3u); // none for an expired key

    // The operator's log names the key, and not whose it is: the request
    // was refused, so it is nobody's.
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 5));
    size_t bobs = 0;
    for (const std::string &line : gw.log_lines()) {
        EXPECT_EQ(line.find(bob->token), std::string::npos) << line;
        EXPECT_EQ(line.find("user=bob"), std::string::npos) << line;
        if (line.find(" key=" + bob->id) != std::string::npos) {
            ++bobs;
            // The spaces around 401 make it match the status field and not digits inside some
            // other value.
            EXPECT_NE(line.find(" 401 "), std::string::npos) << line;
        }
    }
    // One line for each of the three paths tried with bob's key.
    EXPECT_EQ(bobs, 3u);
    EXPECT_TRUE(gw.wait_for_log("POST /gcloud/gpt 401"));
    EXPECT_NE(gw.log_text().find("key=ba7816bf"), std::string::npos);
}

// Alice's file overrides the team's term by term: her rendering of the name wins, while the team's
// entry she does not have still applies.
TEST_F(Users, AUsersOwnGlossaryWinsForTheirRequestsOnly)
{
    llm.respond({200, chat_reply("done")});
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "ondrel-glossaries-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Each stream is a temporary, closed and flushed at the end of its statement, so the files are
    // complete before the gateway starts.
    std::ofstream(dir + "/team.tsv") << "林晓月\tLin Xiaoyue\n梯度裁剪\tgradient clipping\n";
    std::ofstream(dir + "/alice.tsv") << "林晓月\tLin Hsiao-yueh\n";
    Config c = config();
    c.glossary_file = dir + "/team.tsv";
    c.glossary_dir = dir;
    RunningGateway gw(c);
    // Returns the first message of the last request the model received, which is where the
    // glossary entries are written.
    const auto told = [&](const std::string &token) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", "林晓月在调梯度裁剪"}, {"target", "en"}},
                                    bearer(token));
        // An ASSERT would not compile here, as it returns without a value and this lambda returns
        // a string.
        EXPECT_TRUE(r && r->status == 200);
        return llm.last().json_body()["messages"][0]["content"].get<std::string>();
    };
    const std::string alice = told("abc");
    EXPECT_NE(alice.find("林晓月 = Lin Hsiao-yueh"), std::string::npos) << alice;
    EXPECT_NE(alice.find("梯度裁剪 = gradient clipping"), std::string::npos) << alice;
    // The shared token's user has no file of its own: the team's entries.
    const std::string shared = told("tok-shared-secret");
    EXPECT_NE(shared.find("林晓月 = Lin Xiaoyue"), std::string::npos) << shared;
    EXPECT_EQ(shared.find("Hsiao-yueh"), std::string::npos) << shared;
    // rmdir removes only an empty directory, so the files go first.
    std::remove((dir + "/team.tsv").c_str());
    std::remove((dir + "/alice.tsv").c_str());
    ::rmdir(dir.c_str());
}

} // namespace
} // namespace ondrel::gw::test
