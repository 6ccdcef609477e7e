#pragma once
// Each user's limits: requests per minute and characters of content per day
// (UTC), counted in fixed windows on the wall clock, so every instance that
// shares the counts agrees on when a window frees.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ondrel::gw {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct LimitSettings
{
    unsigned rpm = 0;                        // 0: no limit
    uint64_t daily_chars = 0;                // 0: no limit
    std::chrono::milliseconds minute{60000}; // shortened in tests
};

// Why a request is refused: the reply's text and when to ask again.
struct LimitRefusal
{
    std::string message;
    std::chrono::seconds retry_after{0};
};

class UserLimits
{
public:
    // now: empty for the system clock.
    UserLimits(LimitSettings settings, WallClock now);

    bool any() const { return settings_.rpm > 0 || settings_.daily_chars > 0; }

    // Counts one request of `chars` characters for the user when it is within
    // both limits; otherwise counts nothing and says which limit and when it
    // frees. Counted without limits too, for what /usage tells.
    std::optional<LimitRefusal> take(const std::string &user, uint64_t chars);

    // The windows a request falls in now, for counting elsewhere (in Redis):
    // indexes of the minute and the UTC day, and how long until each ends.
    struct Windows
    {
        int64_t minute = 0, day = 0;
        std::chrono::milliseconds minute_left{0}, day_left{0};
    };
    Windows windows() const;
    const LimitSettings &settings() const { return settings_; }
    // What take() counted for the user in these windows: requests in the
    // minute and characters in the day.
    std::pair<uint64_t, uint64_t> counted(const std::string &user, const Windows &w);
    // The refusals take() gives, for counts kept elsewhere.
    LimitRefusal over_rpm(const std::string &user, const Windows &w) const;
    LimitRefusal over_chars(const std::string &user, const Windows &w, uint64_t used, uint64_t chars) const;

private:
    struct Counts
    {
        int64_t minute = -1; // window index the request count belongs to
        unsigned requests = 0;
        int64_t day = -1;
        uint64_t chars = 0;
    };

    LimitSettings settings_;
    WallClock now_;
    std::mutex mutex_;
    std::map<std::string, Counts> counts_; // bounded by the keys file
};

// Whole seconds until a window ends, at least one: "frees in 0 s" would
// invite a retry that is refused again.
std::chrono::seconds seconds_until(std::chrono::milliseconds left);

// "37 s", "5 min 3 s", "4 h 12 min": how long until a limit frees.
std::string wait_text(std::chrono::seconds s);

} // namespace ondrel::gw
