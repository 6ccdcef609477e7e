/*
 * Counts requests per minute and characters per day for each user and words the refusals. A
 * request's time is turned into two window indexes; a stored count is valid only while its index
 * equals the current one, so old counts lapse without a timer. The mutex guards the counts alone:
 * the window arithmetic and the refusal texts read just the settings and the clock.
 */
#include "api/user_limits.h"

#include <algorithm>

namespace ondrel::gw {

namespace {

constexpr int64_t kDayMs = 86400 * 1000LL;

// The shared token's callers are "-": no name to give.
std::string for_user(const std::string &user)
{
    return user == "-" ? std::string() : " for user " + user;
}

} // namespace

std::chrono::seconds seconds_until(std::chrono::milliseconds left)
{
    // Rounds up, so 1001 ms gives 2 s and a client that waits that long does not come back before
    // the window ends.
    return std::chrono::seconds(std::max<int64_t>(1, (left.count() + 999) / 1000));
}

std::string wait_text(std::chrono::seconds s)
{
    const int64_t n = s.count();
    if (n < 60)
        return std::to_string(n) + " s";
    if (n < 3600)
        return std::to_string(n / 60) + " min" + (n % 60 ? " " + std::to_string(n % 60) + " s" : "");
    // Seconds are dropped from an hour upwards: 3725 s reads "1 h 2 min".
    return std::to_string(n / 3600) + " h" + (n % 3600 / 60 ? " " + std::to_string(n % 3600 / 60) + " min" : "");
}

UserLimits::UserLimits(LimitSettings settings, WallClock now) : settings_(settings), now_(std::move(now))
{
    if (!now_)
        now_ = [] { return std::chrono::system_clock::now(); };
    // windows() divides by this, so zero must not get through.
    if (settings_.minute.count() <= 0)
        settings_.minute = std::chrono::milliseconds(1);
}

UserLimits::Windows UserLimits::windows() const
{
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
    const int64_t minute_ms = settings_.minute.count();
    Windows w;
    // With a 60000 ms minute, now_ms 125000 falls in window 2, which ends at 180000, so 55000 ms
    // are left.
    w.minute = now_ms / minute_ms;
    w.day = now_ms / kDayMs;
    w.minute_left = std::chrono::milliseconds((w.minute + 1) * minute_ms - now_ms);
    w.day_left = std::chrono::milliseconds((w.day + 1) * kDayMs - now_ms);
    return w;
}

LimitRefusal UserLimits::over_rpm(const std::string &user, const Windows &w) const
{
    const auto wait = seconds_until(w.minute_left);
    return LimitRefusal{"limit of " + std::to_string(settings_.rpm) + " requests per minute reached" + for_user(user)
                            + "; it frees in " + wait_text(wait),
                        wait};
}

LimitRefusal UserLimits::over_chars(const std::string &user, const Windows &w, uint64_t used, uint64_t chars) const
{
    const auto wait = seconds_until(w.day_left);
    return LimitRefusal{"limit of " + std::to_string(settings_.daily_chars) + " characters per day reached"
                            + for_user(user) + " (" + std::to_string(used) + " used, this text has "
                            + std::to_string(chars) + "); it frees at 00:00 UTC, in " + wait_text(wait),
                        wait};
}

std::optional<LimitRefusal> UserLimits::take(const std::string &user, uint64_t chars)
{
    const Windows w = windows();
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the entry on a user's first request; its indexes of -1 match no current window, so
    // both counts start from zero below.
    Counts &c = counts_[user];
    if (c.minute != w.minute) {
        c.minute = w.minute;
        c.requests = 0;
    }
    if (c.day != w.day) {
        c.day = w.day;
        c.chars = 0;
    }
    if (settings_.rpm > 0 && c.requests >= settings_.rpm)
        return over_rpm(user, w);
    // The limit itself may be reached: with 1000 allowed and 900 used, 100 characters pass and 101
    // are refused. Both checks come before either count is raised, so a refusal costs the user
    // nothing.
    if (settings_.daily_chars > 0 && c.chars + chars > settings_.daily_chars)
        return over_chars(user, w, c.chars, chars);
    ++c.requests;
    c.chars += chars;
    return std::nullopt;
}

std::pair<uint64_t, uint64_t> UserLimits::counted(const std::string &user, const Windows &w)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(user);
    if (it == counts_.end())
        return {0, 0};
    // A count from an earlier window reads as 0 but is left in place; take() resets it.
    return {it->second.minute == w.minute ? it->second.requests : 0, it->second.day == w.day ? it->second.chars : 0};
}

} // namespace ondrel::gw
