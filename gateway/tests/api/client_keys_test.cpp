// The keys file: reading it (users found by their token's hash, what a
// malformed line or an unsafe file is told), key ids, expiry dates, several
// keys per user, adding and revoking keys (also many at once) without losing
// a line.

#include "api/client_keys.h"
#include "support/fake_upstream.h"
#include "support/users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// A private directory with a keys file path in it, removed afterwards.
class KeysDir
{
public:
    KeysDir()
    {
        char dir[] = "/tmp/ondrel-keys-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
    }
    ~KeysDir() { EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }
    std::string file() const { return dir_ + "/keys"; }
    void write(const std::string &text) const { std::ofstream(file(), std::ios::trunc) << text; }
    std::string text() const
    {
        std::ifstream in(file());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Names in the directory besides the keys file (a temporary file left behind).
    std::vector<std::string> strays() const
    {
        std::vector<std::string> out;
        DIR *d = ::opendir(dir_.c_str());
        while (const dirent *e = d ? ::readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != ".." && std::string(e->d_name) != "keys")
                out.push_back(e->d_name);
        if (d)
            ::closedir(d);
        return out;
    }

private:
    std::string dir_;
};

ClientKeys parsed(const std::string &text)
{
    std::string why;
    auto keys = ClientKeys::parse(text, "keys", &why);
    EXPECT_TRUE(keys) << why;
    return keys ? std::move(*keys) : ClientKeys();
}

std::vector<std::string> ids(const ClientKeys &keys)
{
    std::vector<std::string> out;
    for (const ClientKey &k : keys.keys())
        out.push_back(k.id);
    return out;
}

TEST(ClientKeys, ReadsUsersAndFindsThemByTheirTokensHash)
{
    const auto keys = [] {
        std::string why;
        auto k = ClientKeys::parse(
            "# team\n\nalice sha256:" + kAbcHash + "\n  bob\tsha256:" + std::string(64, 'A') + "  \n", "keys", &why);
        EXPECT_TRUE(k) << why;
        return k;
    }();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->names(), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(keys->find("abc")->user, "alice");
    for (const char *wrong : {"", "abd", "ab", "abcc", "ABC", kAbcHash.c_str()})
        EXPECT_FALSE(keys->find(wrong)) << wrong;
}

TEST(ClientKeys, AMalformedFileNamesTheLineAndNeverQuotesIt)
{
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
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(ClientKeys::parse(c.text, "keys", &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("secret-pasted"), std::string::npos) << why;
        EXPECT_EQ(why.find(kAbcHash.substr(0, 20)), std::string::npos) << why;
    }
    std::string why;
    EXPECT_FALSE(ClientKeys::read("/nonexistent/ondrel-keys", &why));
    EXPECT_NE(why.find("cannot read /nonexistent/ondrel-keys"), std::string::npos) << why;
}

TEST(ClientKeys, DuplicatesAreFoundAmongManyUsers)
{
    // A file of many users is read in one pass; a duplicate token anywhere is still named.
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        char hash[65];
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
    EXPECT_EQ(keys->keys().size(), 20001u);
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", 17);
    EXPECT_FALSE(ClientKeys::parse(text + "late sha256:" + hash + "\n", "keys", &why));
    EXPECT_NE(why.find("user late has the same token as user user17"), std::string::npos) << why;
}

TEST_F(Users, AKeysPathThatIsNoRegularFileIsRefusedAtStartAndOnReloadWithoutBlocking)
{
    llm.respond({200, chat_reply("done")});
    const std::string dir = ::testing::TempDir() + "ondrel-keys-dir-" + std::to_string(::getpid());
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // no writer: a blocking open would wait for ever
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
        EXPECT_THROW(RunningGateway{start}, std::runtime_error);
    }
    // On reload the users read before stay.
    RunningGateway gw(config());
    std::rename(keys.path().c_str(), (keys.path() + ".moved").c_str());
    ASSERT_EQ(::mkdir(keys.path().c_str(), 0700), 0);
    std::string why;
    EXPECT_FALSE(gw.gateway().reload_client_keys(&why));
    EXPECT_EQ(gw.gateway().client_key_count(), 1u);
    const auto r = gw.post_json("/gcloud/gpt", {{"question", "q"}}, bearer("abc"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ::rmdir(keys.path().c_str());
    std::rename((keys.path() + ".moved").c_str(), keys.path().c_str());
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(Users, AKeysFileOthersCanReadOrWriteIsWarnedAboutAtStartAndReload)
{
    const struct
    {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0640, false}, {0644, true}, {0660, true}, {0666, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(keys.path().c_str(), c.mode), 0);
        RunningGateway gw(config());
        std::string why;
        ASSERT_TRUE(gw.gateway().reload_client_keys(&why)) << why;
        const std::string log = gw.log_text();
        size_t warnings = 0;
        for (size_t at = log.find("chmod 600"); at != std::string::npos; at = log.find("chmod 600", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warned ? 2u : 0u) << log; // at start, and on the reload
    }
}

TEST(ClientKeyIds, AreTheHashsFirstEightDigitsLongerOnlyWhereKeysShareThem)
{
    const std::string a = "0123456789" + std::string(54, 'a');
    const std::string b = "0123456789" + std::string(54, 'b'); // the same first 10 digits as a
    const std::string c = "01234567ff" + std::string(54, 'c'); // the same first 8
    const struct
    {
        const char *name;
        std::string text;
        std::vector<std::string> ids;
    } cases[] = {
        // A file from before ids (and expiry) existed: its ids come with no change to it.
        {"old file", "# team\nalice sha256:" + kAbcHash + "\nbob sha256:" + a + "\n", {"ba7816bf", "01234567"}},
        {"upper-case hex", "alice sha256:BA7816BF" + kAbcHash.substr(8) + "\n", {"ba7816bf"}},
        {"ten digits shared", "x sha256:" + a + "\ny sha256:" + b + "\n", {"0123456789a", "0123456789b"}},
        {"three keys",
         "x sha256:" + a + "\ny sha256:" + b + "\nz sha256:" + c + "\n",
         {"0123456789a", "0123456789b", "01234567f"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ClientKeys keys = parsed(c.text);
        EXPECT_EQ(ids(keys), c.ids);
        for (const ClientKey &k : keys.keys())
            EXPECT_FALSE(k.last_day);
    }
    // An id names its key only; a shorter start than 8 digits names none.
    const ClientKeys keys = parsed("x sha256:" + a + "\ny sha256:" + b + "\nz sha256:" + c + "\n");
    EXPECT_EQ(keys.with_id("0123456789b").size(), 1u);
    EXPECT_EQ(keys.with_id("01234567").size(), 3u);
    EXPECT_EQ(keys.with_id("0123456").size(), 0u);
    EXPECT_EQ(keys.with_id("01234567f").at(0).second, 3u); // its line
}

TEST(ClientKeyIds, SeveralKeysOfOneUserAreOneUser)
{
    const ClientKeys keys = parsed("alice sha256:" + kAbcHash + "\nbob sha256:" + std::string(64, 'b')
                                   + "\nalice sha256:" + std::string(64, 'c') + " expires=2026-03-01\n");
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.names(), (std::vector<std::string>{"alice", "bob"}));
    const auto found = keys.find("abc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "alice");
    EXPECT_EQ(found->id, "ba7816bf");
    EXPECT_EQ(keys.keys().at(2).last_day, 20513); // 2026-03-01
    for (const char *wrong : {"", "abd", "ab", "abcc", "ABC", kAbcHash.c_str()})
        EXPECT_FALSE(keys.find(wrong)) << wrong;
}

TEST(KeyExpiry, DatesAreReadStrictlyAndAKeyWorksThroughItsLastUtcDay)
{
    const struct
    {
        const char *text;
        std::optional<int64_t> day;
    } dates[] = {
        {"1970-01-01", 0},
        {"2026-03-01", 20513},
        {"2024-02-29", 19782},
        {"2000-02-29", 11016},
        {"9999-12-31", 2932896},
        {"2023-02-29", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-01-00", std::nullopt},
        {"1969-12-31", std::nullopt},
        {"2026-3-1", std::nullopt},
        {"26-03-01", std::nullopt},
        {"2026/03/01", std::nullopt},
        {"2026-03-01x", std::nullopt},
        {" 2026-03-01", std::nullopt},
        {"", std::nullopt},
        {"2026-03-+1", std::nullopt},
    };
    for (const auto &d : dates) {
        EXPECT_EQ(parse_utc_date(d.text), d.day) << d.text;
        if (d.day) {
            EXPECT_EQ(date_text(*d.day), d.text);
        }
    }

    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    const ClientKey key{"alice", "ba7816bf", 20513}; // through 2026-03-01
    const struct
    {
        int64_t ms;
        bool expired;
    } moments[] = {
        {1772323220000, false}, // 2026-03-01T00:00:20Z
        {1772409599999, false}, // 23:59:59.999 that day
        {1772409600000, true},  // 2026-03-02T00:00:00Z
        {1772236800000, false}, // the day before
    };
    for (const auto &m : moments)
        EXPECT_EQ(key.expired(system_clock::time_point(milliseconds(m.ms))), m.expired) << m.ms;
    // No date: no end.
    EXPECT_FALSE(
        (ClientKey{"bob", "bbbbbbbb", std::nullopt}.expired(system_clock::time_point(milliseconds(4102444800000)))));
}

TEST(KeyExpiry, AnUnreadableDateNamesTheLineAndNeverQuotesIt)
{
    const std::string good = "alice sha256:" + kAbcHash + "\n";
    const std::string bob = "bob sha256:" + std::string(64, 'b');
    const struct
    {
        std::string text;
        const char *says;
    } cases[] = {
        {good + bob + " expires=2026-02-30\n",
         "keys line 2: the expiry of user bob's key must be a date, expires=YYYY-MM-DD"},
        {good + bob + " expires=tomorrow\n", "keys line 2: the expiry of user bob's key"},
        {good + bob + " expires=\n", "keys line 2: the expiry of user bob's key"},
        {good + bob + " expires=tok-secret-pasted\n", "keys line 2: the expiry of user bob's key"},
        {good + bob + " expires=2026-03-01 expires=2026-03-02\n", "keys line 2: expires= appears twice"},
        {good + bob + " expire=2026-03-01\n", "keys line 2: expected a user name and sha256:HEX"},
        {good + bob + " tok-secret-pasted\n", "keys line 2: expected"},
        {good + "alice sha256:" + kAbcHash + "\n", "keys line 2: user alice has the same token twice"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(ClientKeys::parse(c.text, "keys", &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("secret-pasted"), std::string::npos) << why;
    }
}

TEST(ClientKeys, NewKeysAreAppendedAsHashesOnly)
{
    KeysFile file("# ours\nalice sha256:" + kAbcHash); // no final line feed
    std::string why;
    const auto bob = add_client_key(file.path(), "bob", &why);
    ASSERT_TRUE(bob) << why;
    const std::string *token = &bob->token;
    EXPECT_EQ(token->size(), 64u); // 256 random bits in hex
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    const auto carol = add_client_key(file.path(), "carol", &why);
    ASSERT_TRUE(carol) << why;
    const std::string *second = &carol->token;
    EXPECT_NE(*second, *token);

    const auto keys = ClientKeys::read(file.path(), &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->names(), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_EQ(keys->find(*token)->user, "bob");
    EXPECT_EQ(keys->find(*second)->user, "carol");
    std::ifstream in(file.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(*token), std::string::npos) << text;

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
    file.write("broken line\n");
    EXPECT_FALSE(add_client_key(file.path(), "dave", &why));
    EXPECT_NE(why.find("line 1"), std::string::npos) << why;
}

TEST(KeysFile, NewKeysJoinTheUsersOthersAndCarryTheirExpiry)
{
    KeysDir dir;
    dir.write("# ours\nalice sha256:" + kAbcHash); // no final line feed
    std::string why;
    const auto second = add_client_key(dir.file(), "alice", &why);
    ASSERT_TRUE(second) << why;
    EXPECT_EQ(second->user_keys, 2u);
    const auto bob = add_client_key(dir.file(), "bob", &why, 20513);
    ASSERT_TRUE(bob) << why;
    EXPECT_EQ(bob->user_keys, 1u);
    for (const auto *k : {&*second, &*bob}) {
        EXPECT_EQ(k->token.size(), 64u); // 256 random bits in hex
        EXPECT_EQ(k->id.size(), 8u);
        EXPECT_EQ(k->id.find_first_not_of("0123456789abcdef"), std::string::npos) << k->id;
    }

    const auto keys = ClientKeys::read(dir.file(), &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_EQ(ids(*keys), (std::vector<std::string>{"ba7816bf", second->id, bob->id}));
    EXPECT_EQ(keys->find("abc")->user, "alice");
    EXPECT_EQ(keys->find(second->token)->user, "alice");
    EXPECT_EQ(keys->find(second->token)->id, second->id);
    EXPECT_EQ(keys->find(bob->token)->last_day, 20513);
    const std::string text = dir.text();
    EXPECT_EQ(text.substr(0, text.find('\n', 7) + 1), "# ours\nalice sha256:" + kAbcHash + "\n");
    EXPECT_NE(text.find("bob sha256:"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 20), " expires=2026-03-01\n") << text;
    for (const auto *k : {&*second, &*bob})
        EXPECT_EQ(text.find(k->token), std::string::npos) << text;
}

TEST(KeysFile, ARevokedKeysLineGoesAndEveryOtherByteStays)
{
    KeysDir dir;
    const std::string before = "# team keys\n\nalice sha256:" + kAbcHash + "\n  bob\tsha256:" + std::string(64, 'b')
        + "  \n# alice's laptop\nalice sha256:" + std::string(64, 'c') + " expires=2026-03-01\n# end";
    dir.write(before);
    ASSERT_EQ(::chmod(dir.file().c_str(), 0600), 0);
    std::string why;
    const auto revoked = revoke_client_key(dir.file(), "BA7816BF", &why); // as a person may type it
    ASSERT_TRUE(revoked) << why;
    EXPECT_EQ(revoked->user, "alice");
    EXPECT_EQ(revoked->id, "ba7816bf");
    EXPECT_EQ(revoked->user_keys_left, 1u);
    EXPECT_EQ(dir.text(),
              "# team keys\n\n  bob\tsha256:" + std::string(64, 'b')
                  + "  \n# alice's laptop\nalice sha256:" + std::string(64, 'c') + " expires=2026-03-01\n# end");
    struct stat st
    {};
    ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.strays(), std::vector<std::string>{});

    // The last key of a user takes the user with it.
    const auto last = revoke_client_key(dir.file(), "cccccccc", &why);
    ASSERT_TRUE(last) << why;
    EXPECT_EQ(last->user_keys_left, 0u);
    const auto keys = ClientKeys::read(dir.file(), &why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->names(), std::vector<std::string>{"bob"});
}

TEST(KeysFile, ARevokeThatCannotBeDoneLeavesTheFileAsItWas)
{
    KeysDir dir;
    const std::string a = "0123456789" + std::string(54, 'a');
    const std::string b = "0123456789" + std::string(54, 'b');
    const std::string text = "alice sha256:" + kAbcHash + "\nx sha256:" + a + "\ny sha256:" + b + "\n";
    dir.write(text);
    const struct
    {
        std::string id;
        const char *says;
    } cases[] = {
        {"deadbeef", "no key deadbeef in "},
        {"ba7816b", "a key id is 8 or more hex digits"},
        {"ba7816bg", "a key id is 8 or more hex digits"},
        {"", "a key id is 8 or more hex digits"},
        {"01234567", "the ids of 2 keys start with 01234567 (0123456789a, 0123456789b): give a whole id"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(revoke_client_key(dir.file(), c.id, &why)) << c.id;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(dir.text(), text);
    }
    std::string why;
    dir.write(text + "broken line\n");
    EXPECT_FALSE(revoke_client_key(dir.file(), "ba7816bf", &why));
    EXPECT_NE(why.find("line 4"), std::string::npos) << why;
    EXPECT_NE(why.find("the file is left as it is"), std::string::npos) << why;
    EXPECT_EQ(dir.text(), text + "broken line\n");
    EXPECT_FALSE(revoke_client_key(dir.file() + ".missing", "ba7816bf", &why));
    EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
    EXPECT_EQ(dir.strays(), std::vector<std::string>{});
    // A whole id names one key even where another shares its first digits.
    dir.write(text);
    EXPECT_TRUE(revoke_client_key(dir.file(), "0123456789b", &why)) << why;
    EXPECT_EQ(dir.text(), "alice sha256:" + kAbcHash + "\nx sha256:" + a + "\n");
}

TEST(KeysFile, ManyAddsAndRevokesAtOnceLoseNoLineAndLeaveAWholeFile)
{
    // Each writer opens the file on its own, as separate runs of the program
    // do; a revoke puts a new file in the old one's place while adds wait.
    KeysDir dir;
    std::string why;
    std::vector<NewClientKey> doomed;
    for (int i = 0; i < 24; ++i) {
        auto k = add_client_key(dir.file(), "old" + std::to_string(i % 6), &why);
        ASSERT_TRUE(k) << why;
        doomed.push_back(*k);
    }
    constexpr int kAdders = 4, kPerAdder = 12;
    std::vector<std::vector<NewClientKey>> added(kAdders);
    std::vector<std::string> failures(kAdders + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kAdders; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerAdder; ++i) {
                std::string w;
                if (auto k = add_client_key(dir.file(), "new" + std::to_string(t), &w, 20513 + i))
                    added[t].push_back(*k);
                else
                    failures[t] += w + "\n";
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            for (size_t i = static_cast<size_t>(r); i < doomed.size(); i += 2) {
                std::string w;
                if (!revoke_client_key(dir.file(), doomed[i].id, &w))
                    failures[kAdders + r] += w + "\n";
            }
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &f : failures)
        EXPECT_EQ(f, "");

    const auto keys = ClientKeys::read(dir.file(), &why);
    ASSERT_TRUE(keys) << why << "\n" << dir.text();
    EXPECT_EQ(keys->keys().size(), static_cast<size_t>(kAdders * kPerAdder));
    for (const auto &list : added)
        for (const NewClientKey &k : list) {
            const auto found = keys->find(k.token);
            ASSERT_TRUE(found) << k.id;
            EXPECT_EQ(found->id, k.id);
        }
    for (const NewClientKey &k : doomed)
        EXPECT_FALSE(keys->find(k.token)) << k.id;
    EXPECT_EQ(dir.strays(), std::vector<std::string>{});
}

} // namespace
} // namespace ondrel::gw::test
