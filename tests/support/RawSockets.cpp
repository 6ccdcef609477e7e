/*
 * Provides loopback ports for connection faults: one released before use, one with a queue that
 * its own unaccepted connections fill during construction and hold until destruction.
 */
#include "RawSockets.h"

#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

quint16 closed_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // The port is read before the server's destructor releases it on return.
    return server.serverPort();
}

FullBacklog::FullBacklog()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(m_listener, 0);
    // Port 0 was bound, so this fetches the kernel's choice into address, which the fillers then
    // connect to.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a connect beyond the queue's capacity would stall the constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        m_fillers.push_back(fd);
    }
    // The first filler's handshake completing means the queue is taken.
    pollfd first{m_fillers.front(), POLLOUT, 0};
    ::poll(&first, 1, 5000);
}

// Keep the object alive for as long as connects must hang.
FullBacklog::~FullBacklog()
{
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
}
