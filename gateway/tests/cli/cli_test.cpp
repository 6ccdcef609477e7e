// The executable as scripts use it: --version, --help, refusals with exit
// codes, and a real run on a free port that prints the port, serves, logs and
// stops cleanly on SIGTERM; users' keys made with --new-key, revoked with
// --revoke-key and reloaded on SIGHUP; draining on SIGTERM.

#include "api/client_keys.h"
#include "support/child_process.h"
#include "support/fake_upstream.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// The gateway executable in a child process with exactly the given environment.
class Process : public ChildProcess
{
public:
    Process(const std::vector<std::string> &args, const std::vector<std::string> &env)
        : ChildProcess(ONDREL_GATEWAY_EXE, args, env)
    {}
};

TEST(Cli, VersionAndHelp)
{
    Process v({"--version"}, {});
    EXPECT_EQ(v.finish(), 0);
    EXPECT_EQ(v.out(), std::string("ondrel-gateway ") + ONDREL_VERSION_EXPECTED + "\n");

    const std::vector<std::string> secrets{"ONDREL_LLM_API_KEY=sk-help-secret", "ONDREL_SERVICE_TOKEN=tok-help-secret",
                                           "ONDREL_DEEPL_API_KEY=dl-help-secret"};
    Process h({"--help"}, secrets);
    EXPECT_EQ(h.finish(), 0);
    EXPECT_NE(h.out().find("ONDREL_LLM_URL"), std::string::npos);
    EXPECT_NE(h.out().find("--llm-api-key-file"), std::string::npos);
    EXPECT_EQ((h.out() + h.err()).find("help-secret"), std::string::npos);
}

TEST(Cli, CheckReadsTheUnitsSettingsFileAndExitsByTheOutcome)
{
    FakeUpstream llm;
    llm.models({200, R"({"object":"list","data":[{"id":"m"}]})"});
    llm.respond({200, chat_reply("OK")});
    char home[] = "/tmp/ondrel-gw-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const std::string dir = std::string(home) + "/.config/ondrel";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    std::ofstream(dir + "/gateway.env") << "# written by the user\n"
                                        << "ONDREL_LLM_URL=\"" << llm.url("/v1") << "\"\n"
                                        << "ONDREL_LLM_MODEL = m\n"
                                        << "ONDREL_TRANSLATOR=llm\n"
                                        << "ONDREL_LLM_API_KEY=sk-file-secret\n";
    {
        Process ok({"--check"}, {std::string("HOME=") + home});
        EXPECT_EQ(ok.finish(), 0) << ok.out() << ok.err();
        EXPECT_NE(ok.out().find("settings from " + dir + "/gateway.env"), std::string::npos) << ok.out();
        EXPECT_NE(ok.out().find("chat model m at " + llm.url("/v1") + ": works"), std::string::npos) << ok.out();
        EXPECT_EQ(ok.out().find("sk-file-secret"), std::string::npos) << ok.out();
        EXPECT_EQ(llm.last().header("Authorization"), "Bearer sk-file-secret");
    }
    {
        // The environment wins over the file: here it points at nothing.
        Process down({"--check"}, {std::string("HOME=") + home, "ONDREL_LLM_URL=http://127.0.0.1:1/v1"});
        EXPECT_EQ(down.finish(), 1) << down.out();
        EXPECT_NE(down.out().find("nothing answers there"), std::string::npos) << down.out();
    }
    EXPECT_EQ(std::system(("rm -rf " + std::string(home)).c_str()), 0);
}

TEST(Cli, RefusalsExitNonZeroWithAReason)
{
    const struct
    {
        std::vector<std::string> args, env;
        const char *mentions;
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, {}, "ONDREL_SERVICE_TOKEN"},
        {{"--listen", "[::]:0"}, {}, "ONDREL_SERVICE_TOKEN"},
        {{}, {"ONDREL_GATEWAY_LISTEN=0.0.0.0:0"}, "refusing to listen"},
        {{"--llm-api-key", "sk-cli-leak"}, {}, "ONDREL_LLM_API_KEY"},
        {{"--service-token=tok-cli-leak"}, {}, "--service-token-file"},
        {{"--unknown=sk-cli-leak"}, {}, "unknown argument"},
        {{"--llm-model", "m", "sk-cli-leak-pasted"}, {}, "unexpected argument"},
        {{}, {"ONDREL_TRANSLATOR=babelfish"}, "ONDREL_TRANSLATOR"},
        {{"--llm-url", "http://user:pw@127.0.0.1/v1"}, {}, "credentials"},
    };
    for (const auto &c : cases) {
        Process p(c.args, c.env);
        const int code = p.finish();
        EXPECT_NE(code, 0) << p.err();
        EXPECT_NE(code, -1);
        EXPECT_NE(p.err().find(c.mentions), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("cli-leak"), std::string::npos) << p.err();
        EXPECT_TRUE(p.out().empty()) << p.out(); // no port line: nothing listens
    }
}

TEST(Cli, ServesOnAFreePortLogsAndStopsOnSigterm)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("cli answer")});
    llm.models({200, R"({"object":"list","data":[{"id":"m","object":"model"}]})"});
    Process gw({"--listen", "127.0.0.1:0"},
               {"ONDREL_LLM_URL=" + llm.url("/v1"), "ONDREL_LLM_MODEL=m", "ONDREL_LLM_API_KEY=sk-cli-secret",
                "ONDREL_SERVICE_TOKEN=tok-cli-secret"});
    const std::string line = gw.first_line();
    const int port = std::atoi(line.c_str());
    ASSERT_GT(port, 0) << line << gw.err();

    httplib::Client client("127.0.0.1", port);
    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const auto answer = client.Post("/gcloud/gpt", {{"Authorization", "Bearer tok-cli-secret"}},
                                    R"({"question":"cli-private-question"})", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), (json{{"code", 200}, {"msg", "cli answer"}}));
    EXPECT_EQ(llm.last().header("Authorization"), "Bearer sk-cli-secret");
    // The start-up probe runs beside the requests; a stop before it reports would cut it short.
    EXPECT_TRUE(gw.wait_for_err("is reachable"));

    EXPECT_EQ(gw.finish(SIGTERM), 0);
    const std::string &log = gw.err();
    EXPECT_NE(log.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("client token: required"), std::string::npos) << log;
    EXPECT_NE(log.find("is reachable"), std::string::npos) << log; // start-up probe
    EXPECT_NE(log.find("GET /healthz 200"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /gcloud/gpt 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("cli-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("cli-private"), std::string::npos) << log;
    EXPECT_EQ(log.find("cli answer"), std::string::npos) << log;
}

TEST(Cli, StartupSaysWhenTheBackendIsDown)
{
    int port = 0;
    {
        FakeUpstream gone; // take a free port, then free it again
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    Process gw({"--listen", "127.0.0.1:0", "--llm-url", url}, {});
    ASSERT_GT(std::atoi(gw.first_line().c_str()), 0) << gw.err();
    EXPECT_TRUE(gw.wait_for_err("cannot reach LLM back-end at " + url + " \xE2\x80\x94 start it or set ONDREL_LLM_URL"))
        << gw.err();
    EXPECT_EQ(gw.finish(SIGTERM), 0);
}

TEST(Cli, SecondInstanceOnTheSamePortFails)
{
    Process first({"--listen", "127.0.0.1:0", "--llm-url", "off"}, {});
    const std::string port = first.first_line();
    ASSERT_GT(std::atoi(port.c_str()), 0);
    Process second({"--listen", "127.0.0.1:" + port, "--llm-url", "off"}, {});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_NE(second.err().find("cannot listen"), std::string::npos) << second.err();
    EXPECT_EQ(first.finish(SIGINT), 0);
}

// A fresh keys file path in a directory of its own, removed afterwards.
class KeysDir
{
public:
    KeysDir()
    {
        char dir[] = "/tmp/ondrel-gw-keys-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
    }
    ~KeysDir() { EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }
    std::string file() const { return dir_ + "/keys"; }
    std::string text() const
    {
        std::ifstream in(file());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string dir_;
};

// Runs --new-key; the token is the last line of standard output.
std::string new_key(const std::string &file, const std::string &name)
{
    Process p({"--new-key", name, "--client-keys-file", file}, {});
    EXPECT_EQ(p.finish(), 0) << p.err();
    std::string out = p.out();
    EXPECT_FALSE(out.empty());
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out.substr(out.rfind('\n') + 1);
}

int status_of(int port, const std::string &token)
{
    httplib::Client client("127.0.0.1", port);
    const auto r = client.Post("/gcloud/gpt", {{"Authorization", "Bearer " + token}}, R"({"question":"q"})",
                               "application/json");
    return r ? r->status : -1;
}

TEST(Cli, NewKeysWorkAtOnceAfterSighupAndRemovedOnesStopWorking)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    KeysDir dir;
    const std::string alice = new_key(dir.file(), "alice");
    EXPECT_EQ(alice.size(), 64u) << alice;
    {
        // A second key for alice: the first one stays.
        Process again({"--new-key", "alice", "--client-keys-file", dir.file()}, {});
        EXPECT_EQ(again.finish(), 0) << again.err();
        EXPECT_NE(again.out().find("added a key for user alice to " + dir.file() + "; alice has 2 keys now"),
                  std::string::npos)
            << again.out();
        Process no_file({"--new-key", "x"}, {});
        EXPECT_EQ(no_file.finish(), 2);
        EXPECT_NE(no_file.err().find("--client-keys-file"), std::string::npos) << no_file.err();
    }

    Process gw({"--listen", "127.0.0.1:0", "--llm-url", llm.url("/v1"), "--llm-model", "m"},
               {"ONDREL_CLIENT_KEYS_FILE=" + dir.file()});
    const int port = std::atoi(gw.first_line().c_str());
    ASSERT_GT(port, 0) << gw.err();
    EXPECT_TRUE(gw.wait_for_err("client keys: 1 users from " + dir.file())) << gw.err();
    EXPECT_EQ(status_of(port, alice), 200);

    const std::string bob = new_key(dir.file(), "bob");
    EXPECT_EQ(status_of(port, bob), 401); // not read yet
    ::kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(gw.wait_for_err("client keys reloaded: 2 users")) << gw.err();
    EXPECT_EQ(status_of(port, bob), 200);

    // A broken file is refused and the keys read before stay.
    std::ofstream(dir.file(), std::ios::app) << "not-a-hash-line\n";
    ::kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(gw.wait_for_err("client keys not reloaded, the 2 users read before stay: " + dir.file() + " line 4"))
        << gw.err();
    EXPECT_EQ(status_of(port, alice), 200);

    // Revoked: alice's line removed.
    const std::string text = dir.text();
    std::ofstream(dir.file(), std::ios::trunc)
        << text.substr(text.find("bob "), text.find("not-a") - text.find("bob "));
    ::kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(gw.wait_for_err("client keys reloaded: 1 users")) << gw.err();
    EXPECT_EQ(status_of(port, alice), 401);
    EXPECT_EQ(status_of(port, bob), 200);

    EXPECT_EQ(gw.finish(SIGTERM), 0);
    for (const std::string &token : {alice, bob}) {
        EXPECT_EQ(gw.err().find(token), std::string::npos);
        EXPECT_EQ(dir.text().find(token), std::string::npos);
    }
    EXPECT_NE(gw.err().find("user=bob"), std::string::npos) << gw.err();
}

TEST(Cli, AMalformedKeysFileStopsTheStart)
{
    KeysDir dir;
    std::ofstream(dir.file()) << "alice sha256:00\n";
    for (const std::string &file : {dir.file(), dir.file() + ".missing"}) {
        Process gw({"--listen", "127.0.0.1:0", "--llm-url", "off", "--client-keys-file", file}, {});
        EXPECT_EQ(gw.finish(), 2);
        EXPECT_NE(gw.err().find("ONDREL_CLIENT_KEYS_FILE: "), std::string::npos) << gw.err();
        EXPECT_NE(gw.err().find(file), std::string::npos) << gw.err();
        EXPECT_TRUE(gw.out().empty()) << gw.out();
    }
}

// A key as --new-key prints it: its id on "key id: ID", the token on the last line.
struct MadeKey
{
    std::string id, token;
};

MadeKey make_key(const std::string &file, const std::string &name, const std::vector<std::string> &more = {})
{
    std::vector<std::string> args{"--new-key", name, "--client-keys-file", file};
    args.insert(args.end(), more.begin(), more.end());
    Process p(args, {});
    EXPECT_EQ(p.finish(), 0) << p.err();
    std::string out = p.out();
    MadeKey made;
    const size_t id = out.find("\nkey id: ");
    EXPECT_NE(id, std::string::npos) << out;
    if (id != std::string::npos)
        made.id = out.substr(id + 9, out.find('\n', id + 1) - id - 9);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    made.token = out.substr(out.rfind('\n') + 1);
    EXPECT_LT(id, out.rfind('\n')) << out; // the id comes before the token
    return made;
}

TEST(Cli, AUsersSecondKeyWorksBesideTheFirstUntilTheFirstIsRevokedAndReloaded)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    KeysDir dir;
    const MadeKey first = make_key(dir.file(), "alice");
    const MadeKey second = make_key(dir.file(), "alice", {"--key-expires", "2999-12-31"});
    for (const MadeKey *k : {&first, &second}) {
        EXPECT_EQ(k->id.size(), 8u) << k->id;
        EXPECT_EQ(k->id.find_first_not_of("0123456789abcdef"), std::string::npos) << k->id;
        EXPECT_EQ(k->token.size(), 64u) << k->token;
    }
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(dir.text().find(" expires=2999-12-31\n"), std::string::npos) << dir.text();

    Process gw({"--listen", "127.0.0.1:0", "--llm-url", llm.url("/v1"), "--llm-model", "m"},
               {"ONDREL_CLIENT_KEYS_FILE=" + dir.file()});
    const int port = std::atoi(gw.first_line().c_str());
    ASSERT_GT(port, 0) << gw.err();
    EXPECT_EQ(status_of(port, first.token), 200);
    EXPECT_EQ(status_of(port, second.token), 200);

    Process revoke({"--revoke-key", first.id, "--client-keys-file", dir.file()}, {});
    EXPECT_EQ(revoke.finish(), 0) << revoke.err();
    EXPECT_NE(
        revoke.out().find("removed key " + first.id + " of user alice from " + dir.file() + "; alice has 1 key left"),
        std::string::npos)
        << revoke.out();
    EXPECT_EQ(status_of(port, first.token), 200); // until the gateway reads the file again
    ::kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(gw.wait_for_err("client keys reloaded: 1 users")) << gw.err();
    EXPECT_EQ(status_of(port, first.token), 401);
    EXPECT_EQ(status_of(port, second.token), 200);

    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_NE(gw.err().find("POST /gcloud/gpt 200"), std::string::npos) << gw.err();
    EXPECT_NE(gw.err().find("user=alice key=" + second.id), std::string::npos) << gw.err();
    EXPECT_NE(gw.err().find("user=alice key=" + first.id), std::string::npos) << gw.err();
    for (const MadeKey *k : {&first, &second}) {
        EXPECT_EQ(gw.err().find(k->token), std::string::npos);
        EXPECT_EQ(dir.text().find(k->token), std::string::npos);
    }
}

TEST(Cli, KeyCommandsRefuseWhatTheyCannotDoAndLeaveTheFileAsItWas)
{
    KeysDir dir;
    make_key(dir.file(), "alice");
    const std::string before = dir.text();
    const std::string file = dir.file();
    const struct
    {
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {{"--revoke-key", "deadbeef", "--client-keys-file", file}, 1, "--revoke-key: no key deadbeef in "},
        {{"--revoke-key", "dead", "--client-keys-file", file}, 1, "a key id is 8 or more hex digits"},
        {{"--revoke-key", "deadbeef"}, 2, "--revoke-key needs --client-keys-file"},
        {{"--revoke-key", "deadbeef", "--client-keys-file", file + ".missing"}, 1, "cannot open"},
        {{"--new-key", "bob", "--client-keys-file", file, "--key-expires", "2027-02-29"},
         2,
         "--key-expires: not a date YYYY-MM-DD"},
        {{"--new-key", "bob", "--client-keys-file", file, "--key-expires", "2000-01-01"},
         2,
         "--key-expires: 2000-01-01 is past (UTC)"},
        {{"--key-expires", "2999-01-01", "--client-keys-file", file}, 2, "--key-expires goes with --new-key"},
        {{"--new-key", "bob", "--revoke-key", "deadbeef", "--client-keys-file", file}, 2, "two runs"},
    };
    for (const auto &c : cases) {
        Process p(c.args, {});
        EXPECT_EQ(p.finish(), c.code) << c.says << p.err();
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_TRUE(p.out().empty()) << p.out();
        EXPECT_EQ(dir.text(), before) << c.says;
    }
    std::ifstream missing(file + ".missing");
    EXPECT_FALSE(missing.good());
}

TEST(Cli, AnUnreadableExpiryStopsTheStartAndOnSighupTheKeysReadBeforeStay)
{
    FakeUpstream llm;
    llm.respond({200, chat_reply("ok")});
    KeysDir dir;
    // The SHA-256 of "abc".
    const std::string alice = "alice sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::ofstream(dir.file()) << "# team\n" << alice << " expires=2026-02-30\n";
    {
        Process gw({"--listen", "127.0.0.1:0", "--llm-url", "off", "--client-keys-file", dir.file()}, {});
        EXPECT_EQ(gw.finish(), 2);
        EXPECT_NE(gw.err().find("ONDREL_CLIENT_KEYS_FILE: " + dir.file()
                                + " line 2: the expiry of user alice's key must be a date, expires=YYYY-MM-DD"),
                  std::string::npos)
            << gw.err();
        EXPECT_TRUE(gw.out().empty()) << gw.out();
    }
    std::ofstream(dir.file(), std::ios::trunc) << alice << " expires=2999-12-31\n";
    Process gw(
        {"--listen", "127.0.0.1:0", "--llm-url", llm.url("/v1"), "--llm-model", "m", "--client-keys-file", dir.file()},
        {});
    const int port = std::atoi(gw.first_line().c_str());
    ASSERT_GT(port, 0) << gw.err();
    EXPECT_EQ(status_of(port, "abc"), 200);
    std::ofstream(dir.file(), std::ios::app) << "bob sha256:" << std::string(64, 'b') << " expires=31.12.2999\n";
    ::kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(gw.wait_for_err("client keys not reloaded, the 1 users read before stay: " + dir.file()
                                + " line 2: the expiry of user bob's key must be a date"))
        << gw.err();
    EXPECT_EQ(status_of(port, "abc"), 200);
    EXPECT_EQ(gw.finish(SIGTERM), 0);
}

TEST(Cli, NewAndRevokeRunAtOnceLeaveAWholeFile)
{
    KeysDir dir;
    std::vector<MadeKey> doomed;
    for (int i = 0; i < 6; ++i)
        doomed.push_back(make_key(dir.file(), "old" + std::to_string(i % 3)));
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(
            std::make_unique<Process>(std::vector<std::string>{"--revoke-key", doomed[static_cast<size_t>(i)].id,
                                                               "--client-keys-file", dir.file()},
                                      std::vector<std::string>{}));
        runs.push_back(std::make_unique<Process>(
            std::vector<std::string>{"--new-key", "new" + std::to_string(i % 2), "--client-keys-file", dir.file()},
            std::vector<std::string>{}));
    }
    std::vector<std::string> tokens;
    for (auto &run : runs) {
        EXPECT_EQ(run->finish(), 0) << run->err();
        std::string out = run->out();
        if (out.find("key id: ") != std::string::npos) {
            out.pop_back();
            tokens.push_back(out.substr(out.rfind('\n') + 1));
        }
    }
    ASSERT_EQ(tokens.size(), 6u);
    std::string why;
    const auto keys = ClientKeys::read(dir.file(), &why);
    ASSERT_TRUE(keys) << why << dir.text();
    EXPECT_EQ(keys->keys().size(), 6u) << dir.text();
    for (const std::string &t : tokens)
        EXPECT_TRUE(keys->find(t)) << dir.text();
    for (const MadeKey &k : doomed)
        EXPECT_FALSE(keys->find(k.token)) << k.id;
}

TEST(Cli, AGlossaryIsCountedAtStartRefusedWhenBadAndReloadedOnSighup)
{
    KeysDir dir; // a private directory for the glossary files
    const std::string file = dir.file() + ".tsv";
    // A bad glossary stops the start with file:line, and quotes no more than needed.
    const struct
    {
        const char *name;
        std::string text;
        std::string says;
    } bad[] = {
        {"no tab", "林晓月 Lin Xiaoyue\n", file + ":1:"},
        {"a term given two renderings", "# names\n林晓月\tLin Xiaoyue\n陈默\tChen Mo\n林晓月\tXiaoyue Lin\n",
         file + ":4:"},
        {"not a file", "", dir.file() + ".missing"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        const std::string path = c.text.empty() ? dir.file() + ".missing" : file;
        if (!c.text.empty())
            std::ofstream(file, std::ios::trunc) << c.text;
        Process gw({"--listen", "127.0.0.1:0", "--llm-url", "off", "--glossary-file", path}, {});
        EXPECT_EQ(gw.finish(), 2);
        EXPECT_NE(gw.err().find("glossary: " + c.says), std::string::npos) << gw.err();
        EXPECT_TRUE(gw.out().empty()) << gw.out();
    }
    const std::string two_renderings = "林晓月\tLin Xiaoyue\n梯度裁剪\tgradient clipping\n";
    std::ofstream(file, std::ios::trunc) << two_renderings;
    {
        // --check says how many entries, and where they are not applied.
        Process check({"--check", "--llm-url", "off", "--translator", "baidu", "--glossary-file", file},
                      {"HOME=" + dir.file() + ".home"});
        check.finish();
        EXPECT_NE(check.out().find("glossary: 2 entries"), std::string::npos) << check.out();
        EXPECT_NE(check.out().find("not applied by baidu"), std::string::npos) << check.out();
    }
    Process gw({"--listen", "127.0.0.1:0", "--llm-url", "off", "--translator", "llm,baidu", "--glossary-file", file},
               {});
    ASSERT_GT(std::atoi(gw.first_line().c_str()), 0) << gw.err();
    EXPECT_TRUE(gw.wait_for_err("glossary: 2 entries, applied by llm; not applied by baidu")) << gw.err();
    std::ofstream(file, std::ios::app) << "星河计划\tProject Galaxy\n";
    ::kill(gw.pid(), SIGHUP);
    EXPECT_TRUE(gw.wait_for_err("glossary: 3 entries, reloaded")) << gw.err();
    std::ofstream(file, std::ios::app) << "broken line\n";
    ::kill(gw.pid(), SIGHUP);
    EXPECT_TRUE(gw.wait_for_err("glossary not reloaded, the one read before stays: " + file + ":4:")) << gw.err();
    EXPECT_EQ(gw.finish(SIGTERM), 0);
}

bool connection_refused(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

// Waits (bounded) for the app's call to reach the back-end; the start-up
// probe's GET comes and goes beside it.
bool chat_call_arrived(const FakeUpstream &llm)
{
    for (size_t n = 1; n <= 3; ++n) {
        if (!llm.wait_for(n))
            return false;
        for (const Recorded &r : llm.requests())
            if (r.method == "POST")
                return true;
    }
    return false;
}

// Joins on the way out, also when an assertion ends the test early.
struct Joined
{
    std::thread thread;
    ~Joined()
    {
        if (thread.joinable())
            thread.join();
    }
};

TEST(Cli, SigtermLetsALongAnswerFinishWhileNewConnectionsAreRefused)
{
    FakeUpstream llm;
    // About two seconds of answer, written as a model writes.
    llm.respond(Canned::streamed(sse_answer("a long answer, written slowly", 3, 200ms)));
    Process gw({"--listen", "127.0.0.1:0", "--llm-url", llm.url("/v1"), "--llm-model", "m"},
               {"ONDREL_TIME_SCALE=0.1"}); // the answer outlasts the commit point: it streams
    const int port = std::atoi(gw.first_line().c_str());
    ASSERT_GT(port, 0) << gw.err();

    int status = 0;
    std::string body;
    Joined app{std::thread([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20, 0);
        if (const auto r = client.Post("/gcloud/gpt", R"({"question":"q"})", "application/json")) {
            status = r->status;
            body = r->body;
        }
    })};
    ASSERT_TRUE(chat_call_arrived(llm));
    ::kill(gw.pid(), SIGTERM);
    EXPECT_TRUE(gw.wait_for_err("draining on SIGTERM: 1 requests under way, up to 12 s")) << gw.err();
    EXPECT_TRUE(connection_refused(port));
    app.thread.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(json::parse(body, nullptr, false), (json{{"code", 200}, {"msg", "a long answer, written slowly"}}));
    EXPECT_EQ(gw.finish(), 0);
    EXPECT_NE(gw.err().find("drained, stopping"), std::string::npos) << gw.err();
}

TEST(Cli, ASecondStopSignalOrTheDrainTimeEndsTheWaitAtOnce)
{
    const struct
    {
        const char *name;
        int second_signal; // 0: none, the drain time runs out
        std::string drain_seconds;
    } cases[] = {
        {"SIGTERM twice", SIGTERM, "120"},
        {"SIGINT after SIGTERM", SIGINT, "120"},
        {"drain time over", 0, "1"},
    };
    for (const auto &c : cases) {
        FakeUpstream llm;
        llm.respond(Canned::hanging());
        Process gw({"--listen", "127.0.0.1:0", "--llm-url", llm.url("/v1"), "--llm-model", "m"},
                   {"ONDREL_DRAIN_SECONDS=" + c.drain_seconds});
        const int port = std::atoi(gw.first_line().c_str());
        ASSERT_GT(port, 0) << gw.err();
        Joined app{std::thread([port] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            client.Post("/gcloud/gpt", R"({"question":"q"})", "application/json");
        })};
        ASSERT_TRUE(chat_call_arrived(llm)) << c.name;
        ::kill(gw.pid(), SIGTERM);
        ASSERT_TRUE(gw.wait_for_err("draining on SIGTERM: 1 requests under way")) << c.name << gw.err();
        if (c.second_signal)
            ::kill(gw.pid(), c.second_signal);
        // Long before the 120 s drain or the call's own limits would end it.
        EXPECT_EQ(gw.finish(0, 30s), 0) << c.name << gw.err();
        EXPECT_NE(gw.err().find("stopping with 1 requests cut short"), std::string::npos) << c.name << gw.err();
        llm.release();
    }
}

} // namespace
} // namespace ondrel::gw::test
