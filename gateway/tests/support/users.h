#pragma once
// Users of a gateway under test: a keys file, the header carrying a token,
// the wall clock their limits and keys' expiry are judged by, set by the
// test, and a gateway that knows them.

#include "api/user_limits.h"
#include "support/fake_upstream.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace ondrel::gw::test {

// SHA-256 of "abc" (the FIPS 180-2 test vector): alice's token is "abc".
inline const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A keys file of its own under /tmp, removed afterwards.
class KeysFile
{
public:
    explicit KeysFile(const std::string &text)
    {
        char name[] = "/tmp/ondrel-keys-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = name;
        write(text);
    }
    ~KeysFile() { std::remove(path_.c_str()); }
    KeysFile(const KeysFile &) = delete;
    KeysFile &operator=(const KeysFile &) = delete;
    void write(const std::string &text) const { std::ofstream(path_, std::ios::trunc) << text; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline httplib::Headers bearer(const std::string &token)
{
    return {{"Authorization", "Bearer " + token}};
}

// 2026-03-01T00:00:20Z, settable by the test; copies share it, as one clock is
// shared by two synchronised machines.
struct TestClock
{
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1772323220000);
    WallClock fn() const
    {
        return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// A chat-model gateway whose keys file holds alice (token "abc"), beside the
// shared token "tok-shared-secret", on the test's clock.
class Users : public ::testing::Test
{
protected:
    FakeUpstream llm;
    KeysFile keys{"alice sha256:" + kAbcHash + "\n"};
    TestClock clock;
    Config config()
    {
        Config c = chat_test_config(llm.url("/v1"));
        c.client_keys_file = keys.path();
        c.service_token = "tok-shared-secret";
        c.wall_clock = clock.fn();
        return c;
    }
};

} // namespace ondrel::gw::test
