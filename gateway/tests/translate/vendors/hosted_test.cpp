// What every hosted translation vendor must do, each against a fake on
// loopback built from its own case (in its own test file): carry what the
// real service checks, turn its documented replies, good and bad, into the
// app's reply, split a text over its per-request limit and join the parts,
// keep to its documented rate, and let a call go while it waits.

#include "support/fake_upstream.h"
#include "support/watchdog.h"
#include "translate/vendor.h"
#include "vendor_cases.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

namespace ondrel::gw::test {
namespace {

using namespace std::chrono_literals;

TEST(HostedVendors, EveryVendorSentInPartsHasItsCase)
{
    // A vendor with a per-request limit of its own is a hosted one; the
    // registry, not this file, says which there are.
    std::vector<std::string> with_limit, with_case;
    for (const Vendor *v : vendors())
        if (v->part_limit > 0)
            with_limit.push_back(v->name);
    for (const VendorCase &c : hosted_vendors())
        with_case.push_back(c.name);
    EXPECT_EQ(with_case, with_limit);
}

TEST(HostedVendors, RequestsCarryWhatTheVendorChecks)
{
    // Short, exactly 20 characters, over 20 with multi-byte characters (Youdao's
    // signature input changes form at 20; Baidu signs the raw UTF-8).
    const std::string contents[] = {"Hello, world", "abcdefghijklmnopqrst",
                                    "第一行 line one\n第二行 with \"quotes\" & more text"};
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        for (const std::string target : {"zh-cn", "en"}) {
            for (const std::string &content : contents) {
                fake.respond(e.ok("T"));
                const json reply = translate(gw, content, target);
                EXPECT_EQ(reply, (json{{"code", 200}, {"msg", {{"translatedText", "T"}}}})) << e.name;
                ASSERT_EQ(fake.count() > 0, true) << e.name;
                const Recorded r = fake.last();
                EXPECT_EQ(e.sent_text(r), content) << e.name;
                SCOPED_TRACE(std::string(e.name) + " " + target + " " + content);
                e.check(r, target);
            }
        }
    }
}

TEST(HostedVendors, ErrorRepliesMapToTheGatewaysCodesWithoutSecrets)
{
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        for (const ErrorCase &k : e.errors) {
            fake.respond(k.reply);
            const json reply = translate(gw, "x");
            EXPECT_EQ(reply["code"], k.code) << e.name << " " << k.name;
            ASSERT_TRUE(reply["msg"].is_string()) << e.name << " " << k.name;
            const std::string msg = reply["msg"];
            EXPECT_NE(msg.find(k.msg_contains), std::string::npos) << e.name << " " << k.name << ": " << msg;
            for (const std::string &secret : e.secrets)
                EXPECT_EQ(msg.find(secret), std::string::npos) << e.name << " " << k.name << ": " << msg;
        }
        // Not reachable at all: 502 naming where it looked.
        Config c = vendor_config(e, fake);
        e.configure(c, "http://127.0.0.1:1");
        RunningGateway gone(c);
        const json reply = translate(gone, "x");
        EXPECT_EQ(reply["code"], 502) << e.name;
        EXPECT_NE(reply["msg"].get<std::string>().find("cannot reach"), std::string::npos) << e.name;
    }
}

TEST(HostedVendors, AChainGoesOnOnlyWhenTheVendorGaveNoAnswerOfItsOwn)
{
    // Vendors that report every error inside a 200: their own time-outs and
    // system errors, rate limits and quotas hand the text to the next vendor;
    // a bad key or an unsupported text is the answer.
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake, next;
        Config c = vendor_config(e, fake);
        c.translators.push_back("libretranslate");
        c.vendor_settings["ONDREL_LIBRETRANSLATE_URL"] = next.url();
        c.timing.breaker_failures = 1000; // every row reaches the vendor
        c.cache_bytes = 0;
        RunningGateway gw(c);
        for (const ErrorCase &k : e.errors) {
            fake.respond(k.reply);
            next.respond({200, json{{"translatedText", "from the next vendor"}}.dump()});
            const json reply = translate(gw, "x");
            if (k.vendors_own_failure || k.code == 429)
                EXPECT_EQ(reply, (json{{"code", 200}, {"msg", {{"translatedText", "from the next vendor"}}}}))
                    << e.name << " " << k.name;
            else
                EXPECT_EQ(reply["code"], k.code) << e.name << " " << k.name;
        }
    }
}

TEST(HostedVendors, AmpersandAndAngleBracketReachTheUserAsTheVendorWroteThem)
{
    for (const VendorCase &e : hosted_vendors()) {
        FakeUpstream fake;
        RunningGateway gw(vendor_config(e, fake));
        fake.respond(e.ok("R&D <b> &amp; 5 < 6"));
        const json reply = translate(gw, "R&D <b> &amp; 5 < 6");
        // The gateway's one escape for the app; nothing else added or removed.
        EXPECT_EQ(reply["msg"]["translatedText"], "R&amp;D <b> &amp;amp; 5 < 6") << e.name;
        EXPECT_EQ(e.sent_text(fake.last()), "R&D <b> &amp; 5 < 6") << e.name;
    }
}

TEST(HostedVendors, LongTextIsSplitAtParagraphsAndJoinedInOrder)
{
    for (const VendorCase &e : hosted_vendors()) {
        // Two paragraphs that fit one request each, but not together.
        const size_t each = e.limit * 2 / 3;
        const std::string first(each - 1, 'a'), second(each - 1, 'b');
        const std::string content = first + ".\n\n" + second + ".";
        FakeUpstream fake;
        fake.script({e.ok("ONE"), e.ok("TWO")});
        Config c = vendor_config(e, fake);
        c.max_content_chars = 4 * e.limit; // past the app's limit: the split is what is tried here
        RunningGateway gw(c);
        const json reply = translate(gw, content);
        EXPECT_EQ(reply["msg"]["translatedText"], "ONE\n\nTWO") << e.name;
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2u) << e.name;
        EXPECT_EQ(e.sent_text(requests[0]), first + ".") << e.name;
        EXPECT_EQ(e.sent_text(requests[1]), second + ".") << e.name;
        SCOPED_TRACE(e.name);
        e.check(requests[1], "zh-cn"); // each part signed on its own
    }
}

TEST(HostedVendors, AFailedPartFailsTheWholeTextAndStopsThere)
{
    const VendorCase e = hosted_vendor("baidu"); // baidu: errors arrive as status 200
    const std::string para(4000, 'p');
    FakeUpstream fake;
    fake.script({e.ok("ONE"), {200, R"({"error_code":"54004","error_msg":"Please recharge"})"}, e.ok("THREE")});
    Config c = vendor_config(e, fake);
    c.max_content_chars = 3 * para.size() + 2;
    RunningGateway gw(c);
    const json reply = translate(gw, para + "\n" + para + "\n" + para);
    EXPECT_EQ(reply["code"], 429);
    EXPECT_EQ(fake.count(), 2u);
}

TEST(HostedVendors, ARateLimitThatPassesIsWaitedOutAndThePartSentAgain)
{
    // Each row: the vendor refuses part 2 of a 3-part text once. A limit its
    // documents say passes is waited out and only that part goes again; one
    // that does not pass fails the text (a chain then tries the next vendor).
    const struct
    {
        const char *vendor;
        Canned refusal;
        int code;
        size_t requests;
    } cases[] = {
        {"baidu", {200, R"({"error_code":"54003","error_msg":"Invalid Access Limit"})"}, 200, 4},
        {"baidu", {200, R"({"error_code":"54005","error_msg":"Long Query Too Frequently"})"}, 200, 4},
        {"baidu", {200, R"({"error_code":"54004","error_msg":"Please recharge"})"}, 429, 2},
        {"tencent",
         {200, R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"too many"},"RequestId":"r"}})"},
         200,
         4},
        {"tencent",
         {200, R"({"Response":{"Error":{"Code":"FailedOperation.NoFreeAmount","Message":"used up"},"RequestId":"r"}})"},
         429,
         2},
        {"youdao", {200, R"({"errorCode":"411"})"}, 200, 4},
        {"youdao", {200, R"({"errorCode":"401"})"}, 429, 2},
    };
    for (const auto &c : cases) {
        const VendorCase e = hosted_vendor(c.vendor);
        SCOPED_TRACE(std::string(e.name) + " " + c.refusal.body);
        const std::string para(e.limit * 2 / 3, 'p'); // one part per paragraph
        const std::string text = para + "\n" + para + "\n" + para;
        FakeUpstream fake;
        fake.script({e.ok("ONE"), c.refusal, e.ok("TWO"), e.ok("THREE")});
        Config cfg = vendor_config(e, fake);
        cfg.max_content_chars = text.size();
        RunningGateway gw(cfg);
        const json reply = translate(gw, text);
        EXPECT_EQ(reply["code"], c.code) << reply.dump();
        EXPECT_EQ(fake.count(), c.requests);
        if (c.code == 200) {
            EXPECT_EQ(reply["msg"]["translatedText"], "ONE\nTWO\nTHREE");
            EXPECT_EQ(e.sent_text(fake.requests()[2]), para) << "the refused part, once more";
        }
    }
}

TEST(HostedVendors, RequestsAreSpacedToTheVendorsDocumentedRate)
{
    // Baidu's standard plan allows one request per second, Tencent's
    // TextTranslate five; the time scale makes each gap 100 ms or more.
    const struct
    {
        const char *vendor;
        std::map<std::string, std::string> settings;
        double scale;
        std::chrono::milliseconds gap;
    } cases[] = {
        {"baidu", {}, 0.1, 100ms},
        {"baidu", {{"ONDREL_BAIDU_QPS", "0.5"}}, 0.1, 200ms},
        {"tencent", {}, 0.5, 100ms},
    };
    for (const auto &c : cases) {
        const VendorCase e = hosted_vendor(c.vendor);
        SCOPED_TRACE(e.name);
        const std::string para(e.limit * 2 / 3, 'p'); // one part per paragraph
        const std::string text = para + "\n" + para + "\n" + para;
        FakeUpstream fake;
        fake.respond(e.ok("T"));
        Config cfg = vendor_config(e, fake);
        for (const auto &s : c.settings)
            cfg.vendor_settings[s.first] = s.second;
        cfg.timing.scale = c.scale;
        cfg.max_content_chars = text.size();
        RunningGateway gw(cfg);
        // The k-th request cannot go out before k slots after the first text
        // was asked for, however late the machine runs anything: a request
        // that arrives earlier was sent out of turn. (Gaps between arrivals
        // prove nothing: one late arrival and the next on time shrink them.)
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(translate(gw, text)["code"], 200);
        // A second text takes the vendor's next slot, not one of its own.
        EXPECT_EQ(translate(gw, "a second text")["code"], 200);
        const std::vector<Recorded> sent = fake.requests();
        ASSERT_EQ(sent.size(), 4u);
        // Spaced a tenth wider than the plan's rate, for the network's jitter.
        for (size_t k = 0; k < sent.size(); ++k)
            EXPECT_GE(sent[k].at - asked, static_cast<long>(k) * c.gap * 11 / 10 - 1ms) << k;
    }
}

// Every way a call can be let go while it waits for the vendor (its slot, or a
// rate limit's documented wait): the gateway goes on serving and stops when
// told. A lock held across the cancel used to lock the gateway for good.
TEST(HostedVendors, ACallLetGoWhileItWaitsForTheVendorLeavesTheGatewayServing)
{
    const Watchdog dog(60s);
    const VendorCase e = hosted_vendor("baidu"); // baidu: one request a second
    enum class Wait { Slot, RateLimit };
    enum class End { ClientLeaves, GatewayStops, ClientLeavesWhileDraining };
    const struct
    {
        const char *name;
        Wait wait;
        End end;
    } cases[] = {
        {"the caller leaves while queued", Wait::Slot, End::ClientLeaves},
        {"the caller leaves during a rate limit's wait", Wait::RateLimit, End::ClientLeaves},
        {"the gateway stops with a text queued", Wait::Slot, End::GatewayStops},
        {"the gateway stops during a rate limit's wait", Wait::RateLimit, End::GatewayStops},
        {"the caller leaves while the gateway drains", Wait::Slot, End::ClientLeavesWhileDraining},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream fake;
        if (c.wait == Wait::RateLimit)
            fake.script({{200, R"({"error_code":"54003","error_msg":"Invalid Access Limit"})"}, e.ok("T")});
        else
            fake.respond(e.ok("T"));
        Config cfg = vendor_config(e, fake);
        cfg.timing.scale = 1; // a second between requests, a second's wait after 54003
        RunningGateway gw(cfg);
        if (c.wait == Wait::Slot) {
            ASSERT_EQ(translate(gw, "the first text takes the slot")["code"], 200);
        }
        // The call that waits, from a client that may give up.
        auto waiting = std::async(std::launch::async, [&gw, leaves = c.end != End::GatewayStops] {
            httplib::Client client("127.0.0.1", gw.port());
            client.set_read_timeout(leaves ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000));
            return static_cast<bool>(client.Post(
                "/gcloud/translate", json{{"content", "waits"}, {"target", "en"}}.dump(), "application/json"));
        });
        ASSERT_TRUE(wait_until([&] { return gw.gateway().in_flight() == 1; }, 10s));
        if (c.end == End::ClientLeavesWhileDraining)
            gw.gateway().drain();
        if (c.end == End::GatewayStops) {
            gw.gateway().stop(); // returns: nothing is left locked
            EXPECT_FALSE(waiting.get());
            continue;
        }
        EXPECT_FALSE(waiting.get()); // it gave up
        EXPECT_TRUE(wait_until([&] { return gw.gateway().in_flight() == 0; }, 10s));
        if (c.end == End::ClientLeaves) {
            // Still serving, and the vendor's next slot is free for the next text.
            EXPECT_EQ(gw.get("/healthz")->status, 200);
            EXPECT_EQ(translate(gw, "the next text")["code"], 200);
        }
        EXPECT_TRUE(wait_until([&] { return gw.gateway().timers_pending() == 0; }, 10s));
    }
}

TEST(HostedVendors, ATextTheRateCannotServeInTimeIsRefusedAsBusyWithWhenToComeBack)
{
    // One request every ten seconds (eleven with the margin), and a part
    // waits at most three: the second text's turn lies beyond what it may wait.
    const VendorCase e = hosted_vendor("baidu"); // baidu
    FakeUpstream fake;
    fake.respond(e.ok("T"));
    Config cfg = vendor_config(e, fake);
    cfg.timing.scale = 1;
    cfg.vendor_settings["ONDREL_BAIDU_QPS"] = "0.1";
    RunningGateway gw(cfg);
    ASSERT_EQ(translate(gw, "the first text")["code"], 200);
    std::vector<long> waits;
    for (int i = 0; i < 2; ++i) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", "one more"}, {"target", "en"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 429);
        EXPECT_NE(reply_json(r)["msg"].get<std::string>().find("busy"), std::string::npos) << r->body;
        ASSERT_TRUE(r->has_header("Retry-After"));
        waits.push_back(std::stol(r->get_header_value("Retry-After")));
        EXPECT_GE(waits.back(), 1);
        EXPECT_LE(waits.back(), 12);
    }
    // A refused text gave its turn back: the queue did not grow.
    EXPECT_LE(waits[1], waits[0]);
    EXPECT_EQ(fake.count(), 1u);
}

TEST(HostedVendors, MissingCredentialsAnswer503NamingTheVariable)
{
    const struct
    {
        const char *vendor;
        std::function<void(Config &)> partial;
        const char *missing;
    } cases[] = {
        {"google", [](Config &) {}, "ONDREL_GOOGLE_API_KEY"},
        {"azure", [](Config &) {}, "ONDREL_AZURE_KEY"},
        {"baidu", [](Config &c) { c.vendor_settings["ONDREL_BAIDU_APPID"] = "1"; }, "ONDREL_BAIDU_SECRET"},
        {"tencent", [](Config &c) { c.vendor_settings["ONDREL_TENCENT_SECRET_KEY"] = "k"; },
         "ONDREL_TENCENT_SECRET_ID"},
        {"youdao", [](Config &c) { c.vendor_settings["ONDREL_YOUDAO_APP_KEY"] = "k"; }, "ONDREL_YOUDAO_APP_SECRET"},
    };
    for (const auto &c : cases) {
        Config config = test_config();
        config.translators = {c.vendor};
        c.partial(config);
        RunningGateway gw(config);
        const json reply = translate(gw, "x");
        EXPECT_EQ(reply["code"], 503) << c.missing;
        EXPECT_NE(reply["msg"].get<std::string>().find(c.missing), std::string::npos) << reply.dump();
    }
}

} // namespace
} // namespace ondrel::gw::test
