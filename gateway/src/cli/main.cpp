// ondrel-gateway: command-line entry. All logic lives in ondrel_gateway_core.

#include "api/client_keys.h"
#include "cli/check.h"
#include "common/log.h"
#include "config/config.h"
#include "config/settings.h"
#include "gateway.h"
#include "server/descriptors.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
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
        // Empty counts as unset, as for the unit, which never sees the terminal's.
        if (auto value = process_env(name); value && !value->empty())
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
    case CommandLine::Action::NewKey: {
        std::optional<int64_t> last_day;
        if (!cl.key_expires.empty()) {
            last_day = parse_utc_date(cl.key_expires);
            if (!last_day) {
                std::cerr << "ondrel-gateway: --key-expires: not a date YYYY-MM-DD\n";
                return 2;
            }
            if (*last_day < utc_day(std::chrono::system_clock::now())) {
                std::cerr << "ondrel-gateway: --key-expires: " << cl.key_expires << " is past (UTC)\n";
                return 2;
            }
        }
        std::string why;
        const auto key = add_client_key(cl.config.client_keys_file, cl.new_key_name, &why, last_day);
        if (!key) {
            std::cerr << "ondrel-gateway: --new-key: " << why << "\n";
            return 1;
        }
        std::cout << (key->user_keys > 1 ? "added a key for user " : "added user ") << cl.new_key_name << " to "
                  << cl.config.client_keys_file;
        if (last_day)
            std::cout << ", working through " << date_text(*last_day) << " (UTC)";
        if (key->user_keys > 1)
            std::cout << "; " << cl.new_key_name << " has " << key->user_keys
                      << " keys now: remove an old one with --revoke-key ID once it is no longer used";
        // The token exists only here: the file keeps its hash. Last line, alone,
        // so scripts can take it with tail -n 1; the id above it names the key
        // in the log, /metrics and --revoke-key.
        std::cout << ". Reload a running gateway with SIGHUP.\n"
                  << "key id: " << key->id << "\n"
                  << "The token, shown this once (the app's ONDREL_SERVICE_TOKEN):\n"
                  << key->token << std::endl;
        return 0;
    }
    case CommandLine::Action::RevokeKey: {
        std::string why;
        const auto revoked = revoke_client_key(cl.config.client_keys_file, cl.revoke_key, &why);
        if (!revoked) {
            std::cerr << "ondrel-gateway: --revoke-key: " << why << "\n";
            return 1;
        }
        std::cout << "removed key " << revoked->id << " of user " << revoked->user << " from "
                  << cl.config.client_keys_file << "; " << revoked->user << " has " << revoked->user_keys_left
                  << (revoked->user_keys_left == 1 ? " key" : " keys")
                  << " left. Reload a running gateway with SIGHUP.\n";
        return 0;
    }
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
    std::string connections_note;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        // Past the limit, calls would fail for want of a descriptor; fewer
        // connections instead wait in the listen queue until one is free.
        const unsigned fit = connections_within(files.rlim_cur, cl.config.max_connections);
        if (fit < cl.config.max_connections) {
            connections_note = "file descriptor limit " + std::to_string(files.rlim_cur) + " carries "
                + std::to_string(fit) + " connections, not ONDREL_MAX_CONNECTIONS="
                + std::to_string(cl.config.max_connections) + "; raise it (ulimit -n, LimitNOFILE=) for more";
            cl.config.max_connections = fit;
        }
    }

    // Large buffers (a long reply held for a slow reader, a back-end's answer)
    // get mappings of their own, given back to the system when freed. Left to
    // itself, glibc raises this threshold after the first large free and then
    // keeps such buffers in its heap, where a spike stays after it passed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // Block the stop signals before any thread exists so every thread inherits
    // the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Gateway gateway(cl.config);
    const Log log(cl.config.log_sink);
    if (std::string why; !gateway.reload_client_keys(&why)) {
        std::cerr << "ondrel-gateway: ONDREL_CLIENT_KEYS_FILE: " << why << "\n";
        return 2;
    }
    if (std::string why; !gateway.reload_glossary(&why)) {
        std::cerr << "ondrel-gateway: glossary: " << why << "\n";
        return 2;
    }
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

    if (!connections_note.empty())
        log.line(connections_note);
    if (!cl.config.client_keys_file.empty())
        log.line("client keys: " + std::to_string(gateway.client_key_count()) + " users from "
                 + cl.config.client_keys_file);

    int sig = 0;
    for (;;) {
        sigwait(&stop_signals, &sig);
        if (sig != SIGHUP)
            break;
        if (!cl.config.client_keys_file.empty()) {
            if (std::string why; gateway.reload_client_keys(&why))
                log.line("client keys reloaded: " + std::to_string(gateway.client_key_count()) + " users from "
                         + cl.config.client_keys_file);
            else
                log.line("client keys not reloaded, the " + std::to_string(gateway.client_key_count())
                         + " users read before stay: " + why);
        }
        // After the keys: a new user's own glossary is read with them.
        if (!cl.config.glossary_file.empty() || !cl.config.glossary_dir.empty()) {
            if (std::string why; gateway.reload_glossary(&why))
                log.line(gateway.glossary_summary() + ", reloaded");
            else
                log.line("glossary not reloaded, the one read before stays: " + why);
        }
    }
    if (sig == SIGINT) {
        log.line("stopping on SIGINT");
        gateway.stop();
        return 0;
    }

    // SIGTERM: a rolling update. New connections go to other instances at
    // once; answers under way (a long one takes minutes) may finish.
    gateway.drain();
    const auto drain_until = std::chrono::steady_clock::now() + cl.config.timing.drain;
    log.line("draining on SIGTERM: " + std::to_string(gateway.in_flight()) + " requests under way, up to "
             + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cl.config.timing.drain).count())
             + " s; SIGTERM again or SIGINT stops at once");
    sigdelset(&stop_signals, SIGHUP);
    bool cut = false;
    while (gateway.in_flight() > 0) {
        const auto left = drain_until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            cut = true;
            break;
        }
        // Woken by a signal, or each 50 ms to look at the requests' count.
        const auto wait = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (sigtimedwait(&stop_signals, nullptr, &ts) > 0) {
            cut = true;
            break;
        }
    }
    const size_t left = gateway.in_flight();
    log.line(cut && left > 0 ? "stopping with " + std::to_string(left) + " requests cut short" : "drained, stopping");
    gateway.stop();
    return 0;
}
