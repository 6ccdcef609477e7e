#pragma once
// Ends the test program when a test outlives its bound: a deadlock then fails
// in seconds with a line naming the test, instead of hanging until ctest's
// time-out (or for ever, in a destructor that waits for the locked threads).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace ondrel::gw::test {

class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds bound)
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
        thread_ = std::thread([this, bound, name] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, bound, [this] { return done_; })) {
                std::fprintf(stderr, "%s still running after %lld s: a deadlock or a hang; giving up\n", name.c_str(),
                             static_cast<long long>(bound.count()));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace ondrel::gw::test
