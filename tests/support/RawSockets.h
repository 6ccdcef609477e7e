#pragma once

#include <QtGlobal>

#include <vector>

// Loopback peers that misbehave below HTTP, for the client's connection faults.

// A port on 127.0.0.1 on which nothing listens (bound for a moment, then released).
quint16 closed_port();

// A listener whose accept queue is full and never drained: further SYNs are dropped, so a
// connect neither succeeds nor fails until the client gives up.
class FullBacklog
{
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;

    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
};
