#pragma once
// Runs a piece of code with a standard stream (1 or 2) going into a pipe and returns what it
// wrote there. Meant for the short diagnostics under test: a pipe holds 64 KiB at most.
#include <QByteArray>

#include <cstdio>
#include <functional>

#include <unistd.h>

inline QByteArray capture_output(int fd, const std::function<void()> &body)
{
    std::FILE *stream = fd == 2 ? stderr : stdout;
    std::fflush(stream);
    int fds[2];
    if (::pipe(fds) != 0)
        qFatal("pipe failed");
    const int saved = ::dup(fd);
    ::dup2(fds[1], fd);
    ::close(fds[1]);
    body();
    std::fflush(stream);
    ::dup2(saved, fd);
    ::close(saved);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    ::close(fds[0]);
    return out;
}
