// The executable as scripts use it: --version, --help, refusals with exit
// codes, and a real run on a free port that prints the port, serves, logs and
// stops cleanly on SIGTERM.

#include "fake_upstream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// The gateway in a child process with exactly the given environment.
class Process {
public:
    Process(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv_s{ONDREL_GATEWAY_EXE};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = env;
        for (auto &e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // First line of standard output, waiting at most `timeout`.
    std::string first_line(std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
            if (!read_some(out_, &stdout_, 100))
                break;
        return stdout_.substr(0, stdout_.find('\n'));
    }

    // Exit status after the process ends by itself or after `signal`; -1 on time-out.
    int finish(int signal = 0, std::chrono::milliseconds timeout = 10s) {
        if (signal)
            ::kill(pid_, signal);
        // Drain both pipes until they close: the child has exited then.
        const auto until = std::chrono::steady_clock::now() + timeout;
        bool out_open = true, err_open = true;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
            if (out_open)
                out_open = read_some(out_, &stdout_, 20);
            if (err_open)
                err_open = read_some(err_, &stderr_, 20);
        }
        int status = 0;
        if (out_open || err_open || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &out() const { return stdout_; }
    const std::string &err() const { return stderr_; }

private:
    // False once the pipe is closed.
    static bool read_some(int fd, std::string *into, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into->append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    std::string stdout_, stderr_;
};

TEST(Cli, VersionAndHelp) {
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

TEST(Cli, RefusalsExitNonZeroWithAReason) {
    const struct {
        std::vector<std::string> args, env;
        const char *mentions;
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, {}, "ONDREL_SERVICE_TOKEN"},
        {{"--listen", "[::]:0"}, {}, "ONDREL_SERVICE_TOKEN"},
        {{}, {"ONDREL_GATEWAY_LISTEN=0.0.0.0:0"}, "refusing to listen"},
        {{"--llm-api-key", "sk-cli-leak"}, {}, "ONDREL_LLM_API_KEY"},
        {{"--service-token=tok-cli-leak"}, {}, "--service-token-file"},
        {{"--unknown=sk-cli-leak"}, {}, "unknown argument"},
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

TEST(Cli, ServesOnAFreePortLogsAndStopsOnSigterm) {
    FakeUpstream llm;
    llm.respond({200, chat_reply("cli answer")});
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

TEST(Cli, StartupSaysWhenTheBackendIsDown) {
    int port = 0;
    {
        FakeUpstream gone; // take a free port, then free it again
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    Process gw({"--listen", "127.0.0.1:0", "--llm-url", url}, {});
    ASSERT_GT(std::atoi(gw.first_line().c_str()), 0) << gw.err();
    // Stopping waits for the start-up probe, so its line is in by then.
    EXPECT_EQ(gw.finish(SIGTERM), 0);
    EXPECT_NE(gw.err().find("cannot reach LLM back-end at " + url + " \xE2\x80\x94 start it or set ONDREL_LLM_URL"),
              std::string::npos)
        << gw.err();
}

TEST(Cli, SecondInstanceOnTheSamePortFails) {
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
