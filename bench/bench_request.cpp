// One service_translate round trip against a loopback server that answers at once, next to
// a raw blocking socket exchange of the very same request and response bytes with the same
// server. Prints both medians and their ratio; with --max-ratio R exits 1 above R.
//
// Usage: bench_request [--runs N] [--warmup N] [--max-ratio R]
#include "FakeService.h"
#include "core/Vesk_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in run order. The input must
// hold at least one value, because the even branch reads index n / 2 - 1. For {4, 1, 3, 2} it
// averages v[1] and v[2] to 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Blocking exchange: connect, send, read until the Content-Length body is complete, close.
// Returns the number of response bytes, or -1.
qsizetype raw_exchange(quint16 port, const QByteArray &request)
{
    // The exchange blocks this thread without running an event loop, so the server has to answer
    // from another thread.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Turns off Nagle's algorithm, so no small segment is held back waiting for an acknowledgement
    // and adds to the measured time.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays -1 on a failed connect, a failed read or a connection closed early; only a complete
    // response replaces it.
    qsizetype total = -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const char *p = request.constData();
        qsizetype left = request.size();
        // write may accept fewer bytes than asked, so the loop advances until the whole request is
        // handed over.
        while (left > 0) {
            const ssize_t n = ::write(fd, p, size_t(left));
            if (n <= 0)
                break;
            p += n;
            left -= n;
        }
        QByteArray response;
        // -1 means the end of the head has not been seen yet, so the total size is still unknown.
        qsizetype wanted = -1;
        char buffer[4096];
        while (wanted < 0 || response.size() < wanted) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            response.append(buffer, n);
            if (wanted < 0) {
                // Searches everything received so far, since the blank line can be split across
                // two reads.
                const qsizetype head_end = response.indexOf("\r\n\r\n");
                if (head_end >= 0) {
                    const qsizetype at = response.indexOf("Content-Length: ");
                    // 16 is the length of "Content-Length: ". With the name at 20 and '\r' at 38,
                    // mid(36, 2) takes the two digits. Without the header the body counts as
                    // empty.
                    const qsizetype length = at >= 0
                        ? response.mid(at + 16, response.indexOf('\r', at) - at - 16).toLongLong()
                        : 0;
                    // The 4 covers the blank-line marker itself: a head ending at 100 with a
                    // length of 42 gives 146 bytes.
                    wanted = head_end + 4 + length;
                }
            }
        }
        if (wanted >= 0 && response.size() >= wanted)
            total = response.size();
    }
    ::close(fd);
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 301;
    int warmup = 30;
    double max_ratio = 0;
    // Options are read in name and value pairs. Text that is no number becomes 0, which the clamps
    // turn into one run or no warmup.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--warmup"))
            warmup = std::max(0, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--max-ratio"))
            max_ratio = std::atof(argv[i + 1]);
    }

    FakeService service;
    service.set_reply("/gcloud/translate", FakeReply::translated(QStringLiteral("Hello, world")));
    const QString url = service.base_url();
    const QString content = QStringLiteral("你好，世界");

    // The exact bytes the client sends, taken from what the server recorded.
    if (service_translate(url, content, QStringLiteral("en")) != QStringLiteral("Hello, world")) {
        std::fprintf(stderr, "bench_request: the client did not get the expected answer\n");
        return 2;
    }
    const FakeRequest sent = service.requests().value(0);
    QByteArray request = sent.method + ' ' + sent.path + " HTTP/1.1\r\n";
    for (const auto &h : sent.headers)
        request += h.first + ": " + h.second + "\r\n";
    request += "\r\n" + sent.body;
    // A trial run before any timing shows that the server accepts the rebuilt bytes.
    if (raw_exchange(service.port(), request) < 0) {
        std::fprintf(stderr, "bench_request: the raw exchange failed\n");
        return 2;
    }

    std::vector<double> client, raw;
    client.reserve(size_t(runs));
    raw.reserve(size_t(runs));
    QElapsedTimer clock;
    // Interleaved, so drifts in machine load hit both sides alike.
    for (int i = -warmup; i < runs; ++i) {
        clock.start();
        const QString answer = service_translate(url, content, QStringLiteral("en"));
        const double t_client = double(clock.nsecsElapsed()) / 1000.0;
        clock.start();
        // Connecting and closing fall inside the timed span, as each call opens its own socket.
        const qsizetype bytes = raw_exchange(service.port(), request);
        const double t_raw = double(clock.nsecsElapsed()) / 1000.0;
        // Checked after both clocks are read, so the comparison costs neither side time.
        if (answer != QStringLiteral("Hello, world") || bytes < 0) {
            std::fprintf(stderr, "bench_request: exchange %d failed\n", i);
            return 2;
        }
        // Negative i marks warmup: with 30, rounds -30 to -1 run in full but are not recorded.
        if (i >= 0) {
            client.push_back(t_client);
            raw.push_back(t_raw);
        }
        // Keeps the server's record from growing with the number of rounds.
        service.clear_requests();
    }

    const double m_client = median(client);
    const double m_raw = median(raw);
    const double ratio = m_client / m_raw;
    std::printf("request bytes: %lld, runs: %d\n", static_cast<long long>(request.size()), runs);
    std::printf("service_translate round trip: median %.1f us (min %.1f)\n", m_client,
                *std::min_element(client.begin(), client.end()));
    std::printf("raw socket exchange:          median %.1f us (min %.1f)\n", m_raw,
                *std::min_element(raw.begin(), raw.end()));
    std::printf("ratio=%.2f\n", ratio);
    // A limit of 0 turns the check off, and a ratio equal to the limit passes. Status 1 means too
    // slow, while 2 means an exchange failed.
    if (max_ratio > 0 && ratio > max_ratio) {
        std::printf("ratio above %.2f\n", max_ratio);
        return 1;
    }
    return 0;
}
