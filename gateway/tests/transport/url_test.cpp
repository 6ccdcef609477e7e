// Back-end base URLs and listen addresses.

#include "transport/url.h"

#include <gtest/gtest.h>

namespace ondrel::gw {
namespace {

TEST(ParseUrl, AcceptsBackendBasesRejectsTheRest)
{
    const struct
    {
        const char *in;
        bool ok;
        const char *origin, *path;
    } cases[] = {
        {"http://127.0.0.1:11434/v1", true, "http://127.0.0.1:11434", "/v1"},
        {"http://localhost:8080/v1/", true, "http://localhost:8080", "/v1"},
        {"https://api.deepseek.com", true, "https://api.deepseek.com:443", ""},
        {"HTTP://example.org", true, "http://example.org:80", ""},
        {"http://[::1]:5000", true, "http://[::1]:5000", ""},
        {"https://dashscope.aliyuncs.com/compatible-mode/v1", true, "https://dashscope.aliyuncs.com:443",
         "/compatible-mode/v1"},
        {"127.0.0.1:11434", false, "", ""},
        {"ftp://host", false, "", ""},
        {"http://user:pw@host/v1", false, "", ""},
        {"http://host:99999", false, "", ""},
        {"http://host:0", false, "", ""},
        {"http://host/v1?x=1", false, "", ""},
        {"http://:80", false, "", ""},
        {"http://::1:80", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string why;
        const auto u = parse_url(c.in, &why);
        ASSERT_EQ(u.has_value(), c.ok) << c.in << " " << why;
        if (!u) {
            EXPECT_FALSE(why.empty()) << c.in;
            continue;
        }
        EXPECT_EQ(u->origin(), c.origin) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
    }
}

TEST(ParseHostPort, ListenAddresses)
{
    const struct
    {
        const char *in;
        bool ok;
        const char *host;
        int port;
    } cases[] = {
        {"127.0.0.1:8787", true, "127.0.0.1", 8787},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:1", true, "localhost", 1},
        {"127.0.0.1", false, "", 0},
        {":8787", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"::1:8787", false, "", 0},
    };
    for (const auto &c : cases) {
        const auto hp = parse_host_port(c.in);
        ASSERT_EQ(hp.has_value(), c.ok) << c.in;
        if (hp) {
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

TEST(IsLoopbackHost, OnlyLoopbackCounts)
{
    for (const char *h : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LOCALHOST"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char *h : {"0.0.0.0", "::", "192.168.1.2", "10.0.0.1", "example.org", "128.0.0.1", "::ffff:8.8.8.8"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

} // namespace
} // namespace ondrel::gw
