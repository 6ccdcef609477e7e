// The shipped deployment examples (deploy/): each read by its own program as
// an operator would install it, and a rolling restart of two gateways behind
// Debian's haproxy running deploy/haproxy.cfg, under steady load, that loses
// no request.

#include "support/balanced_pair.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace ondrel::gw::test {
namespace {

const std::string kDeploy = ONDREL_DEPLOY_DIR;

bool installed(const std::string &path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

TEST(Deploy, ExamplesHoldWhatTheyPromise)
{
    const struct
    {
        const char *file;
        std::vector<std::string> lines;
    } cases[] = {
        {"haproxy.cfg",
         {"option httpchk GET /healthz", "http-check expect status 200", "option forwardfor",
          "retry-on conn-failure empty-response", "option http-buffer-request", "option redispatch 1",
          "timeout server 90s", "timeout client 90s"}},
        {"nginx.conf",
         {"proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;", "proxy_next_upstream error non_idempotent;",
          "proxy_read_timeout 90s;"}},
        {"ondrel-gateway.service",
         {"User=ondrel-gateway", "EnvironmentFile=/etc/ondrel/gateway.env", "ProtectSystem=strict",
          "NoNewPrivileges=yes", "TimeoutStopSec=150"}},
    };
    for (const auto &c : cases) {
        std::istringstream text(read_text(kDeploy + "/" + c.file));
        std::vector<std::string> lines; // without their indentation
        for (std::string line; std::getline(text, line);)
            lines.push_back(line.substr(std::min(line.size(), line.find_first_not_of(' '))));
        ASSERT_FALSE(lines.empty()) << c.file;
        for (const std::string &line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << c.file << " lacks: " << line;
    }
}

TEST(Deploy, ExamplesAreReadByTheirOwnPrograms)
{
    char dir_template[] = "/tmp/ondrel-deploy-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    const std::string dir = dir_template;
    // The unit as installed: systemd checks that its program exists.
    std::string unit = read_text(kDeploy + "/ondrel-gateway.service");
    replace_once(unit, "ExecStart=/usr/bin/ondrel-gateway", std::string("ExecStart=") + ONDREL_GATEWAY_EXE);
    std::ofstream(dir + "/ondrel-gateway.service") << unit;

    const struct
    {
        const char *name;
        std::string program;
        std::vector<std::string> args;
        bool needs_root; // opens the log files it names
        bool quiet;      // says nothing at all when content
    } cases[] = {
        {"haproxy", "/usr/sbin/haproxy", {"-c", "-q", "-f", kDeploy + "/haproxy.cfg"}, false, true},
        {"nginx", "/usr/sbin/nginx", {"-t", "-q", "-c", kDeploy + "/nginx.conf", "-e", dir + "/error.log"}, true, true},
        // Not the man page its Documentation= names: that is installed by the package, whose
        // own test reads it, and may not be on this machine yet.
        {"systemd", "/usr/bin/systemd-analyze", {"verify", "--man=no", dir + "/ondrel-gateway.service"}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // haproxy and systemd come with the test packages (scripts/lib.sh); nginx is optional.
        if (!installed(c.program)) {
            EXPECT_STRNE(c.name, "haproxy") << c.program << " missing";
            continue;
        }
        if (c.needs_root && ::geteuid() != 0)
            continue;
        ChildProcess check(c.program, c.args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        EXPECT_EQ(check.finish(0, 30s), 0) << check.out() << check.err();
        if (c.quiet) {
            EXPECT_EQ(check.err(), "") << check.out();
        }
    }
    for (const char *file : {"/ondrel-gateway.service", "/error.log"})
        ::unlink((dir + file).c_str());
    ::rmdir(dir.c_str());
}

TEST(Deploy, RollingRestartBehindHaproxyLosesNoRequest)
{
    ASSERT_TRUE(installed("/usr/sbin/haproxy")) << "haproxy missing: scripts/lib.sh installs it";
    Watchdog watchdog(240s);
    // Each translation takes the back-end 20 ms, so calls are under way at every SIGTERM.
    BalancedPair pair(ONDREL_GATEWAY_EXE, kDeploy, 20ms);
    ASSERT_TRUE(pair.wait_up(0) && pair.wait_up(1)) << pair.status(0) << " " << pair.status(1);
    SteadyLoad load(pair.port(), 8);
    ASSERT_TRUE(poll_until([&] { return load.ok() >= 100; }, 60s))
        << load.ok() << " ok, " << load.failed() << " failed";

    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(BalancedPair::name(i));
        const size_t ok_before = load.ok();
        EXPECT_EQ(pair.stop(i), 0) << pair.log(i);
        const std::string log = pair.log(i);
        EXPECT_NE(log.find("draining on SIGTERM"), std::string::npos) << log;
        EXPECT_NE(log.find("drained, stopping"), std::string::npos) << log;
        // Down long enough for the balancer to see it, the other one carrying the load alone.
        ASSERT_TRUE(poll_until([&] { return pair.status(i) == "DOWN"; }, 30s)) << pair.status(i);
        ASSERT_TRUE(poll_until([&] { return load.ok() >= ok_before + 50; }, 60s));
        ASSERT_TRUE(pair.start(i)) << pair.log(i);
        ASSERT_TRUE(pair.wait_up(i)) << pair.status(i);
        // And it takes its share again once back.
        const long sent = pair.sent_to(i);
        ASSERT_TRUE(poll_until([&] { return pair.sent_to(i) >= sent + 50; }, 60s)) << pair.sent_to(i);
    }
    load.stop();
    const LoadFigures f = load.all();
    EXPECT_GT(f.ok, 200u);
    std::string failures;
    for (const std::string &why : f.first_failures)
        failures += "\n  " + why;
    // haproxy's side of it: its lines other than a request answered 200.
    std::istringstream log(pair.haproxy_log());
    for (std::string line; std::getline(log, line);)
        if (line.find(" 200 ") == std::string::npos)
            failures += "\n  haproxy: " + line;
    EXPECT_EQ(f.failed, 0u) << "of " << f.ok + f.failed << " requests; the first:" << failures;
    std::printf("%zu requests through the restarts, %zu failed\n", f.ok + f.failed, f.failed);
}

} // namespace
} // namespace ondrel::gw::test
