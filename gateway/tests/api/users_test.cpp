// Many users on one gateway: the keys file (one line per user, the SHA-256 of
// the token), reloading it, each user's limits and what /metrics says per user.

#include "api/client_keys.h"
#include "api/user_limits.h"
#include "support/fake_upstream.h"

#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// SHA-256 of "abc" (the FIPS 180-2 test vector): alice's token is "abc".
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Owns a keys file on disk for as long as the object lives. The destructor deletes the path, so it
// has to outlive the gateways and readers that are given path().
class KeysFile
{
public:
    explicit KeysFile(const std::string &text)
    {
        // A writable array, because mkstemp replaces the six X characters in place. A pointer to a
        // string literal would not do.
        char name[] = "/tmp/ondrel-keys-XXXXXX";
        // mkstemp creates the file as well as naming it, with access for its owner alone. write()
        // truncates that same file later and so keeps its mode, which is why an untouched KeysFile
        // draws no chmod warning.
        const int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        ::close(fd);
        // Taken after mkstemp has filled in the suffix, so this is the real name.
        path_ = name;
        write(text);
    }
    ~KeysFile() { std::remove(path_.c_str()); }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the text is on file before a test goes on to reload it.
    void write(const std::string &text) const { std::ofstream(path_, std::ios::trunc) << text; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// With an empty token the header is still sent, holding just the scheme. A test that wants no
// Authorization header at all passes empty Headers instead.
httplib::Headers bearer(const std::string &token)
{
    return {{"Authorization", "Bearer " + token}};
}

TEST(ClientKeys, ReadsUsersAndFindsThemByTheirTokensHash)
{
    // The lambda keeps why local and lets keys be const. ASSERT_TRUE needs a function returning
    // void, so the parse is checked with EXPECT inside and asserted once outside.
    const auto keys = [] {
        std::string why;
        // One text covers what the format tolerates: a comment, an empty line, an indented line, a
        // tab between the fields, upper-case hex digits and trailing blanks.
        auto k = ClientKeys::parse(
            "# team\n\nalice sha256:" + kAbcHash + "\n  bob\tsha256:" + std::string(64, 'A') + "  \n", "keys", &why);
        EXPECT_TRUE(k) << why;
        return k;
    }();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->names(), (std::vector<std::string>{"alice", "bob"}));
    // find() takes the token as the client sends it, not its hash.
    EXPECT_EQ(keys->find("abc")->user, "alice");
    // Near misses of "abc": nothing, one character changed, one short, one too many, another case.
    // The last is the hash itself: knowing a line of the keys file does not let anyone in.
    for (const char *wrong : {"", "abd", "ab", "abcc", "ABC", kAbcHash.c_str()})
        EXPECT_FALSE(keys->find(wrong)) << wrong;
}

TEST(ClientKeys, AMalformedFileNamesTheLineAndNeverQuotesIt)
{
    // A valid first line. Cases that start with it expect the error on a later line, which shows
    // that the parser got past it and counted.
    const std::string good = "alice sha256:" + kAbcHash + "\n";
    const struct
    {
        std::string text;
        const char *says;
    } cases[] = {
        {good + "bob\n", "keys line 2: expected a user name and sha256:HEX"},
        {good + "bob sha256:" + kAbcHash.substr(1) + " extra\n", "keys line 2: expected"},
        {"alice " + kAbcHash + "\n", "keys line 1: the hash of user alice must be sha256: and 64 hex digits"},
        {"alice sha256:" + kAbcHash.substr(2) + "\n", "line 1: the hash of user alice"},
        {"alice sha256:" + kAbcHash.substr(1) + "g\n", "line 1: the hash of user alice"},
        {"alice md5:900150983cd24fb0d6963f7d28e17f72\n", "line 1: the hash of user alice"},
        {"-x sha256:" + kAbcHash + "\n", "line 1: a user name is 1 to 64"},
        {"al/ice sha256:" + kAbcHash + "\n", "line 1: a user name"},
        {std::string(65, 'a') + " sha256:" + kAbcHash + "\n", "line 1: a user name"},
        {good + "\n# c\nbob sha256:" + kAbcHash + "\n", "line 4: user bob has the same token as user alice"},
        // A token pasted where its hash belongs must not reach the log.
        {"alice tok-secret-pasted\n", "line 1: the hash of user alice"},
        {"tok-secret-pasted\n", "line 1: expected"},
    };
    // Each case must fail, say where and why, and repeat neither a pasted token nor the hash.
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(ClientKeys::parse(c.text, "keys", &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("secret-pasted"), std::string::npos) << why;
        // The first 20 digits are enough to catch a hash that is quoted in part.
        EXPECT_EQ(why.find(kAbcHash.substr(0, 20)), std::string::npos) << why;
    }
    std::string why;
    // read() reports a file it cannot open by its path, as there is no line to name.
    EXPECT_FALSE(ClientKeys::read("/nonexistent/ondrel-keys", &why));
    EXPECT_NE(why.find("cannot read /nonexistent/ondrel-keys"), std::string::npos) << why;
}

TEST(ClientKeys, NewKeysAreAppendedAsHashesOnly)
{
    // The new entry must start on a line of its own. Joined to the end of alice's line, it would
    // spoil both, and the names read back below would differ.
    KeysFile file("# ours\nalice sha256:" + kAbcHash); // no final line feed
    std::string why;
    // The result carries the new token in clear. The file receives its hash alone, so this return
    // value is where the token can be had.
    const auto bob = add_client_key(file.path(), "bob", &why);
    ASSERT_TRUE(bob) << why;
    const std::string *token = &bob->token;
    EXPECT_EQ(token->size(), 64u); // 256 random bits in hex
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    const auto carol = add_client_key(file.path(), "carol", &why);
    ASSERT_TRUE(carol) << why;
    const std::string *second = &carol->token;
    // Two calls in a row must not give the same token.
    EXPECT_NE(*second, *token);

    // Reading the file back proves that both appended lines are well formed and that each returned
    // token matches the hash stored for it.
    const auto keys = ClientKeys::read(file.path(), &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->names(), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_EQ(keys->find(*token)->user, "bob");
    EXPECT_EQ(keys->find(*second)->user, "carol");
    // The raw text is searched, not the parsed keys, so a token left in a comment would be found
    // as well.
    std::ifstream in(file.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(*token), std::string::npos) << text;

    // A name with a blank would read back as two fields, and an empty one would leave the hash as
    // the first field. Both are refused before they can spoil the file.
    const struct
    {
        std::string name;
        const char *says;
    } refused[] = {
        {"b b", "a user name is"},
        {"", "a user name is"},
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(add_client_key(file.path(), r.name, &why)) << r.name;
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
    // A key is not added to a file that does not parse. The error names the line already at fault,
    // not the new user.
    file.write("broken line\n");
    EXPECT_FALSE(add_client_key(file.path(), "dave", &why));
    EXPECT_NE(why.find("line 1"), std::string::npos) << why;
}

TEST(UserLimitsText, WaitsReadAsAPersonWouldSayThem)
{
    // At most two units are shown and a zero part is left out: 3600 is "1 h", not "1 h 0 min".
    // From an hour on the seconds are dropped, so 86399, which is 23 h 59 min 59 s, reads "23 h 59
    // min".
    const struct
    {
        long s;
        const char *text;
    } cases[] = {{1, "1 s"},    {59, "59 s"},        {60, "1 min"},         {61, "1 min 1 s"}, {3599, "59 min 59 s"},
                 {3600, "1 h"}, {3660, "1 h 1 min"}, {86399, "23 h 59 min"}};
    for (const auto &c : cases)
        EXPECT_EQ(wait_text(std::chrono::seconds(c.s)), c.text) << c.s;
}

// 2026-03-01T00:00:20Z, settable by the test.
struct TestClock
{
    // Shared, so the function given to the gateway and the test's own clock see one value; atomic,
    // because the gateway may read it on another thread while the test moves it. At 20 s past
    // midnight, 40 s of the minute and 86380 s of the day are left, the figures that the limit
    // tests expect.
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1772323220000);
    WallClock fn() const
    {
        // The pointer is captured by value, so the function stays valid even after this TestClock
        // is gone.
        return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    // Const, since it changes the shared count and not the pointer.
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Gives each test its own fake model, keys file and clock. They are members, so they outlive the
// gateway that a test creates in its body.
class Users : public ::testing::Test
{
protected:
    FakeUpstream llm;
    KeysFile keys{"alice sha256:" + kAbcHash + "\n"};
    TestClock clock;
    // A config with both ways in: alice's key from the file and the shared service token. Tests
    // change the copy, or the keys file, before they build RunningGateway, because the keys are
    // read at start.
    Config config()
    {
        Config c = chat_test_config(llm.url("/v1"));
        c.client_keys_file = keys.path();
        c.service_token = "tok-shared-secret";
        c.wall_clock = clock.fn();
        return c;
    }
};

TEST_F(Users, EachUserIsKnownByTheirOwnTokenAndTheSharedTokenStillWorks)
{
    llm.respond({200, chat_reply("done")});
    std::string why;
    // Done before the gateway starts, so bob is known without a reload.
    const auto bob_key = add_client_key(keys.path(), "bob", &why);
    ASSERT_TRUE(bob_key) << why;
    const std::string *bob = &bob_key->token;
    RunningGateway gw(config());

    // Three tokens are good and five are not. Among the bad ones are alice's hash sent as if it
    // were a token, and bob's and the shared token each one character short.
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
        // The status is repeated in the body's code, and the two must agree.
        EXPECT_EQ(reply_json(r)["code"], c.status) << c.token;
        if (c.status == 401) {
            EXPECT_EQ(reply_json(r)["msg"], "missing or wrong service token");
        }
    }
    // One call for each accepted request: the five refused ones did not reach the model.
    EXPECT_EQ(llm.count(), 3u);
    // Waits for all eight request lines. Without this, the searches for what must be absent could
    // pass on a log still being written.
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
    // No token is known for bob's made-up hash. He is here to be counted and to remain when alice
    // is removed.
    keys.write("alice sha256:" + kAbcHash + "\nbob sha256:" + std::string(64, 'b') + "\n");
    RunningGateway gw(config());
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    // Gives -1 when no reply came, so a dropped connection fails the comparison instead of
    // dereferencing an empty result.
    auto status = [&gw](const std::string &token) {
        const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(token));
        return r ? r->status : -1;
    };
    EXPECT_EQ(status("abc"), 200);

    // Alice's line is still good, but one bad line refuses the whole file. The two users read
    // before stay, rather than the one that could be parsed.
    keys.write("alice sha256:" + kAbcHash + "\nnot a line\n");
    std::string why;
    EXPECT_FALSE(gw.gateway().reload_client_keys(&why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    EXPECT_EQ(status("abc"), 200);

    // Alice's line is gone, so the same running gateway must answer her 401 from the reload on.
    keys.write("bob sha256:" + std::string(64, 'b') + "\n");
    EXPECT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
    EXPECT_EQ(gw.gateway().client_key_count(), 1u);
    EXPECT_EQ(status("abc"), 401);
    // The shared token comes from the config and not from the file, so a reload does not touch it.
    EXPECT_EQ(status("tok-shared-secret"), 200);
}

TEST_F(Users, AKeysPathThatIsNoRegularFileIsRefusedAtStartAndOnReloadWithoutBlocking)
{
    llm.respond({200, chat_reply("done")});
    // The process id keeps test runs on one machine from sharing the directory.
    const std::string dir = ::testing::TempDir() + "ondrel-keys-dir-" + std::to_string(::getpid());
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // no writer: a blocking open would wait for ever
    // Each path must fail with its own reason after the common "cannot read" and the path.
    const struct
    {
        const char *name;
        std::string path;
        const char *says;
    } cases[] = {
        {"a directory", dir, "not a regular file"},
        {"a FIFO", fifo, "not a regular file"},
        {"a missing file", dir + "/missing", "No such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(ClientKeys::read(c.path, &why));
        EXPECT_NE(why.find("cannot read " + c.path), std::string::npos) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // At start: refused, never a gateway that lets nobody in.
        Config start = config();
        start.client_keys_file = c.path;
        // Braces are needed: with parentheses the statement would declare a variable named start
        // instead of building a gateway from it.
        EXPECT_THROW(RunningGateway{start}, std::runtime_error);
    }
    // On reload the users read before stay.
    RunningGateway gw(config());
    // The gateway knows the file by its path. Moving the file aside and making a directory in its
    // place turns that path into something unreadable while the gateway runs.
    std::rename(keys.path().c_str(), (keys.path() + ".moved").c_str());
    ASSERT_EQ(::mkdir(keys.path().c_str(), 0700), 0);
    std::string why;
    EXPECT_FALSE(gw.gateway().reload_client_keys(&why));
    EXPECT_EQ(gw.gateway().client_key_count(), 1u);
    // The count alone would not show that the key still works, so alice also makes a request.
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ::rmdir(keys.path().c_str());
    // The real file goes back after the directory is removed, so the KeysFile destructor finds it
    // and deletes it.
    std::rename((keys.path() + ".moved").c_str(), keys.path().c_str());
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(Users, AKeysFileOthersCanReadOrWriteIsWarnedAboutAtStartAndReload)
{
    // Reading by the group is accepted; writing by the group, or any access by others, is warned
    // about. So 0640 is quiet while 0660 and 0644 are not.
    const struct
    {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0640, false}, {0644, true}, {0660, true}, {0666, true}};
    for (const auto &c : cases) {
        // The trace prints the mode in decimal: 0644 appears as 420.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(keys.path().c_str(), c.mode), 0);
        RunningGateway gw(config());
        std::string why;
        // The reload must succeed in every case, as the mode leads to a warning and not to a
        // refusal.
        ASSERT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
        const std::string log = gw.log_text();
        size_t warnings = 0;
        // Counts the occurrences by searching again from one past the last hit. A mere find could
        // not tell one warning from two.
        for (size_t at = log.find("chmod 600"); at != std::string::npos; at = log.find("chmod 600", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warned ? 2u : 0u) << log; // at start, and on the reload
    }
}

TEST(ClientKeys, DuplicatesAreFoundAmongManyUsers)
{
    // A file of many users is read in one pass; a duplicate token anywhere is still named.
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        // 64 digits and the terminating zero.
        char hash[65];
        // The number padded with zeros to 64 hex digits gives a distinct, well-formed hash per
        // user. User 17 gets 62 zeros and then 11.
        std::snprintf(hash, sizeof hash, "%064x", i);
        text += "user" + std::to_string(i) + " sha256:" + hash + "\n";
    }
    std::string why;
    auto keys = ClientKeys::parse(text, "keys", &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->size(), 20000u);
    // A second key of one of them is that user's.
    keys = ClientKeys::parse(text + "user17 sha256:" + std::string(64, 'f') + "\n", "keys", &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->size(), 20000u);
    // size() counts users and keys() counts keys, so user17's second key raises only the latter.
    EXPECT_EQ(keys->keys().size(), 20001u);
    char hash[65];
    // Builds user17's first hash again, now for another user. The same hash under two names is
    // refused, since a token has to lead to one user.
    std::snprintf(hash, sizeof hash, "%064x", 17);
    EXPECT_FALSE(ClientKeys::parse(text + "late sha256:" + hash + "\n", "keys", &why));
    EXPECT_NE(why.find("user late has the same token as user user17"), std::string::npos) << why;
}

TEST_F(Users, AUsersOwnGlossaryWinsForTheirRequestsOnly)
{
    llm.respond({200, chat_reply("done")});
    const std::string dir = ::testing::TempDir() + "ondrel-glossaries-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The team's file has two terms and alice's has one of them in another spelling, so both
    // overriding and falling back can be seen.
    std::ofstream(dir + "/team.tsv") << "林晓月\tLin Xiaoyue\n梯度裁剪\tgradient clipping\n";
    std::ofstream(dir + "/alice.tsv") << "林晓月\tLin Hsiao-yueh\n";
    Config c = config();
    c.glossary_file = dir + "/team.tsv";
    // Alice's own file is found here by her user name, as alice.tsv.
    c.glossary_dir = dir;
    RunningGateway gw(c);
    // Returns the first message the model was sent, the instruction, which is where the glossary
    // entries show up. The text holds both terms, so either may be listed.
    const auto told = [&](const std::string &token) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", "林晓月在调梯度裁剪"}, {"target", "en"}},
                                    bearer(token));
        EXPECT_TRUE(r && r->status == 200);
        return llm.last().json_body()["messages"][0]["content"].get<std::string>();
    };
    const std::string alice = told("abc");
    // Her spelling replaces the team's for that one term, and the team's other term still applies:
    // the two files are merged per entry.
    EXPECT_NE(alice.find("林晓月 = Lin Hsiao-yueh"), std::string::npos) << alice;
    EXPECT_NE(alice.find("梯度裁剪 = gradient clipping"), std::string::npos) << alice;
    // The shared token's user has no file of its own: the team's entries.
    const std::string shared = told("tok-shared-secret");
    EXPECT_NE(shared.find("林晓月 = Lin Xiaoyue"), std::string::npos) << shared;
    EXPECT_EQ(shared.find("Hsiao-yueh"), std::string::npos) << shared;
    std::remove((dir + "/team.tsv").c_str());
    std::remove((dir + "/alice.tsv").c_str());
    ::rmdir(dir.c_str());
}

TEST_F(Users, OverALimitIs429SayingWhichAndWhenWithoutABackendCall)
{
    llm.respond({200, chat_reply("译文")});
    // Both limits are small enough to reach in a few calls: 2 requests a minute and 12 characters
    // a day.
    Config c = config();
    c.user_rpm = 2;
    c.user_daily_chars = 12;
    RunningGateway gw(c);
    auto post = [&gw](const std::string &token, const std::string &text) {
        return gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}}, bearer(token));
    };

    // Characters are code points: 你好 counts 2.
    ASSERT_EQ(post("abc", "你好world")->status, 200); // 7
    ASSERT_EQ(post("abc", "12345")->status, 200);     // 12: at the limit, still in
    // This breaks both limits, being the third request of the minute and the 13th character of the
    // day. The reply names the minute's limit, so that one is checked first.
    auto r = post("abc", "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(
        reply_json(r),
        (json{{"code", 429}, {"msg", "limit of 2 requests per minute reached for user alice; it frees in 40 s"}}));
    EXPECT_EQ(r->get_header_value("Retry-After"), "40");
    // The message may name the user but must not contain the token, which is "abc".
    EXPECT_EQ(reply_json(r)["msg"].get<std::string>().find("abc"), std::string::npos);

    // The minute's count is back to zero, so the daily limit now shows. From 00:01:00 to midnight
    // is 86400 - 60 = 86340 s.
    clock.advance(40s); // 00:01:00, a new minute
    r = post("abc", "x");
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(reply_json(r)["msg"],
              "limit of 12 characters per day reached for user alice (12 used, this text has "
              "1); it frees at 00:00 UTC, in 23 h 59 min");
    EXPECT_EQ(r->get_header_value("Retry-After"), "86340");
    // The shared token is a user of its own, with its own counts.
    EXPECT_EQ(post("tok-shared-secret", "12345678")->status, 200);
    // 8 used and 5 more would make 13, so the text is refused whole, though 4 characters would
    // still fit. The message has no user name for the shared token.
    r = post("tok-shared-secret", "12345");
    EXPECT_EQ(
        reply_json(r)["msg"],
        "limit of 12 characters per day reached (8 used, this text has 5); it frees at 00:00 UTC, in 23 h 59 min");
    // The calls let through are alice's two, of 7 and 5 characters, and the shared token's one of
    // 8.
    EXPECT_EQ(llm.count(), 3u); // no call for anything refused

    // Refused requests were not counted: the next day alice has her full quota.
    clock.advance(std::chrono::hours(24));
    // Exactly 12 characters fit. Had the refused "x" been counted, this would be over the limit.
    EXPECT_EQ(post("abc", "123456789012")->status, 200);
    // The target is missing, hence 400.
    EXPECT_EQ(gw.post_json("/gcloud/translate", {{"content", "x"}}, bearer("abc"))->status, 400);
    // Bad input is refused before it counts: the minute still has room for one.
    EXPECT_EQ(post("abc", "")->status, 200);
    // The empty text before this was accepted with the day's 12 characters used up, because it
    // adds none, but it did count as a request. This is therefore the third of the minute. The
    // clock stands at the start of a minute, so a full minute is left.
    r = post("abc", "");
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(reply_json(r)["msg"], "limit of 2 requests per minute reached for user alice; it frees in 1 min");
}

TEST_F(Users, MetricsCountRequestsAndCharactersPerKnownUserOnly)
{
    llm.respond({200, chat_reply("answer")});
    Config c = config();
    c.user_rpm = 1;
    RunningGateway gw(c);
    // Four characters, counted as code points and not as their 12 bytes in UTF-8.
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "四个字符"}}, bearer("abc"))->status, 200);
    // Adds to the 429 requests but not to the characters, which stay at 4 below.
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"))->status, 429);
    ASSERT_EQ(gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("tok-unknown-secret"))->status, 401);
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 3));

    // Users do not read each other's figures: /metrics is the operator's shared token.
    EXPECT_EQ(gw.get("/metrics", bearer("abc"))->status, 401);
    const auto m = gw.get("/metrics", bearer("tok-shared-secret"));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    // The line feed at the end pins the value: without it, 1 would also match 10.
    for (const char *line : {"ondrel_user_requests_total{user=\"alice\",code=\"200\"} 1\n",
                             "ondrel_user_requests_total{user=\"alice\",code=\"429\"} 1\n",
                             "ondrel_user_characters_total{user=\"alice\"} 4\n"})
        EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
    // The refused token leaves no trace in the figures, neither as a user nor as a label.
    EXPECT_EQ(m->body.find("unknown"), std::string::npos) << m->body;
    EXPECT_EQ(m->body.find("secret"), std::string::npos) << m->body;
    EXPECT_EQ(m->body.find("abc"), std::string::npos) << m->body;
}

TEST_F(Users, TwoKeysOfOneUserBothWorkUntilOneIsRevokedAndLogAndMetricsNameThemById)
{
    llm.respond({200, chat_reply("done")});
    std::string why;
    // The last argument is the key's last day, counted in days from 1970-01-01. 20513 is the test
    // clock's own day, so the key is still good.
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

    // A key is revoked by its id, the first 8 digits of its hash, so the token is not needed.
    ASSERT_TRUE(revoke_client_key(keys.path(), "ba7816bf", &why)) << why;
    EXPECT_EQ(status("abc"), 200); // the file is read on SIGHUP, not before
    ASSERT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
    // Still two users, alice and bob: alice loses one of her two keys and stays known by the
    // other.
    EXPECT_EQ(gw.gateway().client_key_count(), 2u);
    const auto refused = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"));
    ASSERT_TRUE(refused);
    // A revoked key gets the same answer as a token that was never known.
    EXPECT_EQ(reply_json(refused), (json{{"code", 401}, {"msg", "missing or wrong service token"}}));
    EXPECT_EQ(status(second->token), 200);

    // Five requests so far: two with each of alice's keys that were accepted, and the refused one.
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 5));
    const std::string log = gw.log_text();
    EXPECT_NE(log.find("POST /gcloud/gpt 200"), std::string::npos) << log;
    // The line feed right after the id shows that no more digits of the hash follow.
    EXPECT_NE(log.find("user=alice key=ba7816bf\n"), std::string::npos) << log;
    EXPECT_NE(log.find("user=alice key=" + second->id + "\n"), std::string::npos) << log;
    const auto m = gw.get("/metrics", bearer("tok-shared-secret"));
    ASSERT_TRUE(m);
    // The revoked key keeps its count of 2, without the refused third request. Bob's key is listed
    // with 0 though it was not used. An expiry is the first second after the last day: (20513 + 1)
    // * 86400 = 1772409600.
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
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(m->body.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Users, AnExpiredKeyIs401KeyExpiredNamingNoUserAndAKeyWorksThroughItsLastDay)
{
    llm.respond({200, chat_reply("done")});
    keys.write("alice sha256:" + kAbcHash + " expires=2026-03-01\n"); // today
    std::string why;
    // A last day already past is accepted when the key is added. It is the gateway that turns the
    // key away.
    const auto bob = add_client_key(keys.path(), "bob", &why, 20512); // 2026-02-28: yesterday
    ASSERT_TRUE(bob) << why;
    RunningGateway gw(config());
    auto post = [&gw](const std::string &token) {
        return gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer(token));
    };
    EXPECT_EQ(post("abc")->status, 200);
    // The expired key is told so on each of these paths, including /metrics, where even a valid
    // user key is refused.
    for (const char *path : {"/gcloud/gpt", "/usage", "/metrics"}) {
        SCOPED_TRACE(path);
        const auto r = std::string(path) == "/gcloud/gpt" ? post(bob->token) : gw.get(path, bearer(bob->token));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(reply_json(r), (json{{"code", 401}, {"msg", "key expired"}}));
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(r->body.find("bob"), std::string::npos) << r->body;
    }

    // The clock starts 20000 ms into the day, and 20000 + 86379999 = 86399999, the day's last
    // millisecond. One more begins the next day.
    clock.advance(std::chrono::milliseconds(86379999)); // 2026-03-01T23:59:59.999Z
    EXPECT_EQ(post("abc")->status, 200);
    clock.advance(std::chrono::milliseconds(1)); // the next day
    const auto r = post("abc");
    ASSERT_TRUE(r);
    EXPECT_EQ(reply_json(r), (json{{"code", 401}, {"msg", "key expired"}}));
    EXPECT_EQ(r->body.find("alice"), std::string::npos) << r->body;
    EXPECT_EQ(post("tok-shared-secret")->status, 200);
    // Alice twice while her key was good, and the shared token once.
    EXPECT_EQ(llm.count(), 3u); // none for an expired key

    // The operator's log names the key, and not whose it is: the request
    // was refused, so it is nobody's.
    ASSERT_TRUE(gw.wait_for_log_count("POST /gcloud/gpt", 5));
    size_t bobs = 0;
    // Checked line by line, so that the key id and the 401 are known to belong to the same
    // request.
    for (const std::string &line : gw.log_lines()) {
        EXPECT_EQ(line.find(bob->token), std::string::npos) << line;
        EXPECT_EQ(line.find("user=bob"), std::string::npos) << line;
        if (line.find(" key=" + bob->id) != std::string::npos) {
            ++bobs;
            EXPECT_NE(line.find(" 401 "), std::string::npos) << line;
        }
    }
    // One for each of the three paths bob's key was tried on.
    EXPECT_EQ(bobs, 3u);
    EXPECT_TRUE(gw.wait_for_log("POST /gcloud/gpt 401"));
    EXPECT_NE(gw.log_text().find("key=ba7816bf"), std::string::npos);
}

TEST_F(Users, UsageTellsEachCallerTheirOwnCountsLimitsAndWhenTheyFree)
{
    llm.respond({200, chat_reply("译文")});
    std::string why;
    // Day 20600 is the 2026-05-27 that /usage reports below.
    const auto bob = add_client_key(keys.path(), "bob", &why, 20600);
    ASSERT_TRUE(bob) << why;
    Config c = config();
    c.user_rpm = 2;
    c.user_daily_chars = 12;
    RunningGateway gw(c);
    auto translate = [&gw](const std::string &token, const std::string &text) {
        const auto r = gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}}, bearer(token));
        return r ? r->status : -1;
    };
    // On a missing reply it returns an empty json value, so the comparison that follows fails
    // without a crash.
    auto usage = [&gw](const std::string &token) {
        const auto r = gw.get("/usage", bearer(token));
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        return r ? reply_json(r) : json();
    };
    // counts: requests this minute, characters today, and the seconds until each frees.
    auto figures = [](long requests, long chars, long minute_frees, long day_frees) {
        return json{{"requests_this_minute", {{"used", requests}, {"limit", 2}, {"frees_in_seconds", minute_frees}}},
                    {"characters_today", {{"used", chars}, {"limit", 12}, {"frees_in_seconds", day_frees}}}};
    };
    // Takes base by value, so the caller's figures are not altered. update() adds the user and key
    // members at the top level.
    auto with = [](json base, json more) {
        base.update(more);
        return base;
    };

    ASSERT_EQ(translate("abc", "你好world"), 200); // 7 characters, at 00:00:20
    EXPECT_EQ(usage("abc"),
              (json{{"code", 200},
                    {"msg", with(figures(1, 7, 40, 86380),
                                 {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}})}}));
    // Nobody sees another's counts: bob, and the shared token's user, start at nothing.
    EXPECT_EQ(usage(bob->token)["msg"],
              with(figures(0, 0, 40, 86380), {{"user", "bob"}, {"key", {{"id", bob->id}, {"expires", "2026-05-27"}}}}));
    ASSERT_EQ(translate("tok-shared-secret", "abc"), 200);
    // The shared token's user is shown as "-" and has no key to describe. Its 3 characters are its
    // own and do not add to alice's 7.
    EXPECT_EQ(usage("tok-shared-secret")["msg"], with(figures(1, 3, 40, 86380), {{"user", "-"}, {"key", nullptr}}));
    EXPECT_EQ(usage("abc")["msg"]["requests_this_minute"]["used"], 1); // asking is not counted

    // What a limit refused is not counted either.
    ASSERT_EQ(translate("abc", "12345"), 200);
    ASSERT_EQ(translate("abc", "x"), 429);
    // The day stands at 7 + 5 = 12 and the requests at 2; the refused "x" is in neither.
    EXPECT_EQ(usage("abc")["msg"], with(figures(2, 12, 40, 86380),
                                        {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}}));
    clock.advance(40s); // a new minute, the same day
    // The requests start again from zero with a full 60 s to go, while the characters carry over
    // until midnight.
    EXPECT_EQ(usage("abc")["msg"], with(figures(0, 12, 60, 86340),
                                        {{"user", "alice"}, {"key", {{"id", "ba7816bf"}, {"expires", nullptr}}}}));

    const struct
    {
        const char *name;
        httplib::Headers headers;
    } refused[] = {
        {"no token", {}},
        {"a wrong token", bearer("abd")},
        {"a key's hash", bearer(kAbcHash)},
        {"a key id", bearer("ba7816bf")},
        {"another scheme", {{"Authorization", "Basic YWxpY2U6YWJj"}}},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        const auto reply = gw.get("/usage", r.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply_json(reply), (json{{"code", 401}, {"msg", "missing or wrong service token"}}));
        EXPECT_EQ(reply->body.find("alice"), std::string::npos);
    }
    // Valid credentials do not help here: /usage answers GET and not POST.
    EXPECT_EQ(gw.post_json("/usage", json::object(), bearer("abc"))->status, 404);
}

TEST_F(Users, WithoutAKeysFileUsageIsTheSharedTokensUserAndCountsWithoutLimitsToo)
{
    llm.respond({200, chat_reply("译文")});
    const struct
    {
        const char *name;
        // The token sent here and the gateway's own are separate, so one gateway can be asked by
        // good and bad callers alike.
        std::string token; // the gateway's; empty: none required
        std::vector<std::pair<std::string, int>> asks; // token sent, status
    } cases[] = {
        {"a shared token", "tok-shared-secret", {{"tok-shared-secret", 200}, {"", 401}, {"abc", 401}}},
        {"no token at all", "", {{"", 200}, {"anything", 200}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built without the fixture's config(), so no keys file is set and "abc" is just a wrong
        // token.
        Config config = chat_test_config(llm.url("/v1"));
        config.service_token = c.token;
        config.wall_clock = clock.fn();
        RunningGateway gw(config);
        ASSERT_EQ(gw.post_json("/gcloud/translate", {{"content", "你好"}, {"target", "en"}}, bearer(c.token))->status,
                  200);
        // An empty token means sending no Authorization header at all, unlike bearer(""), which
        // the translation above uses.
        for (const auto &[token, status] : c.asks) {
            const auto r = gw.get("/usage", token.empty() ? httplib::Headers{} : bearer(token));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status) << token;
            if (status != 200)
                continue;
            // Two characters and one request are counted although no limit is set; a null limit
            // says there is none. The second case asks twice and must get the same figures, as
            // asking adds nothing.
            EXPECT_EQ(reply_json(r)["msg"],
                      (json{{"user", "-"},
                            {"key", nullptr},
                            {"requests_this_minute", {{"used", 1}, {"limit", nullptr}, {"frees_in_seconds", 40}}},
                            {"characters_today", {{"used", 2}, {"limit", nullptr}, {"frees_in_seconds", 86380}}}}));
        }
    }
}

} // namespace
} // namespace ondrel::gw::test
