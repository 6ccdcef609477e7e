// The executable as scripts use it: --version, --help, refusals with exit
// codes, and a real run on a free port that prints the port, serves, logs and
// stops cleanly on SIGTERM.

#include "support/child_process.h"
#include "support/fake_upstream.h"

#include <signal.h>
#include <stdlib.h>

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

} // namespace
} // namespace ondrel::gw::test
