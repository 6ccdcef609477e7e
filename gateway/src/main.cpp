// ondrel-gateway: command-line entry. All logic lives in ondrel_gateway_core.

#include "check.h"
#include "common/log.h"
#include "config/config.h"
#include "config/settings.h"
#include "gateway.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    using namespace ondrel::gw;

    const std::vector<std::string> args(argv, argv + argc);
    // --check sees the settings the user unit reads from its file; the
    // environment and the flags still win.
    std::optional<std::map<std::string, std::string>> unit_file;
    if (std::find(args.begin(), args.end(), "--check") != args.end())
        unit_file = read_env_file(user_env_file());
    const EnvLookup env = [&unit_file](const char *name) -> std::optional<std::string> {
        if (auto value = process_env(name))
            return value;
        if (unit_file)
            if (const auto it = unit_file->find(name); it != unit_file->end())
                return it->second;
        return std::nullopt;
    };
    CommandLine cl = parse_command_line(args, env);
    switch (cl.action) {
    case CommandLine::Action::Help: std::cout << help_text(); return 0;
    case CommandLine::Action::Version: std::cout << version_text() << "\n"; return 0;
    case CommandLine::Action::Error: std::cerr << "ondrel-gateway: " << cl.message << "\n"; return 2;
    case CommandLine::Action::Run:
    case CommandLine::Action::Check: break;
    }
    if (const std::string problem = validate(cl.config); !problem.empty()) {
        std::cerr << "ondrel-gateway: " << problem << "\n";
        return 2;
    }

    // Writes to a peer that went away must fail with EPIPE, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    if (cl.action == CommandLine::Action::Check) {
        if (unit_file)
            std::cout << "settings from " << user_env_file() << " (the environment wins)\n";
        return run_check(cl.config, std::cout);
    }

    // Every client connection and every back-end call holds a descriptor; the
    // usual soft limit of 1024 would run out before the connection cap does.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Block the stop signals before any thread exists so every thread inherits
    // the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Gateway gateway(cl.config);
    const int port = gateway.start();
    if (port < 0) {
        // Two settings must agree: the gateway's address and the app's.
        std::cerr << "ondrel-gateway: cannot listen on " << cl.config.listen_host << ":" << cl.config.listen_port
                  << " (address in use or not available): stop what holds it, or set another address in"
                     " ONDREL_GATEWAY_LISTEN (~/.config/ondrel/gateway.env) and the same one for the app in"
                     " ONDREL_SERVICE_URL (~/.config/environment.d/ondrel.conf)\n";
        return 1;
    }
    // Scripts and tests read the bound port from the first line (useful with port 0).
    std::cout << port << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    Log(cl.config.log_sink).line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    gateway.stop();
    return 0;
}
