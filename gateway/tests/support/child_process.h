#pragma once
// A program run as a child with exactly the given arguments and environment,
// its standard output and error collected; every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel::gw::test {

using namespace std::chrono_literals;

class ChildProcess
{
public:
    ChildProcess(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv_s{exe};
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
    ~ChildProcess()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // First line of standard output, waiting at most `timeout`.
    std::string first_line(std::chrono::milliseconds timeout = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
            if (!read_some(out_, &stdout_, 100))
                break;
        return stdout_.substr(0, stdout_.find('\n'));
    }

    // Exit status after the process ends by itself or after `signal`; -1 on time-out.
    int finish(int signal = 0, std::chrono::milliseconds timeout = 10s)
    {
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

    // Reads standard error until it holds `needle` (true) or `timeout` passes (false).
    bool wait_for_err(const std::string &needle, std::chrono::milliseconds timeout = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (stderr_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until)
            if (!read_some(err_, &stderr_, 20))
                break;
        return stderr_.find(needle) != std::string::npos;
    }

    const std::string &out() const { return stdout_; }
    pid_t pid() const { return pid_; }
    // The child's peak resident memory so far (VmHWM), in KiB; -1 when unknown.
    long peak_rss_kib() const { return status_kib("VmHWM:"); }
    long rss_kib() const { return status_kib("VmRSS:"); }
    const std::string &err() const { return stderr_; }

private:
    // False once the pipe is closed.
    long status_kib(const std::string &field) const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0)
                return std::stol(line.substr(field.size()));
        return -1;
    }
    static bool read_some(int fd, std::string *into, int wait_ms)
    {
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

} // namespace ondrel::gw::test
