// The log line: a UTC time stamp, one line per call, and exceptions logged without the
// outside input a JSON error may quote.

#include "common/log.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <vector>

namespace ondrel::gw::test {
namespace {

TEST(Log, EachLineStartsWithAUtcTimeStampToTheMillisecond)
{
    std::vector<std::string> lines;
    Log log([&lines](const std::string &line) { lines.push_back(line); });
    log.line("listening on 127.0.0.1:8080");
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z listening on 127\.0\.0\.1:8080)");
    EXPECT_TRUE(std::regex_match(lines[0], stamped)) << lines[0];
}

TEST(Log, AnExceptionIsLoggedWithWhereButAJsonErrorOnlyByItsId)
{
    const struct
    {
        const char *name;
        std::function<void()> thrower;
        std::string line;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("no memory for the reply"); },
         "internal error in a timer: no memory for the reply"},
        // The parser's message quotes the text it choked on: a request or a back-end's reply.
        {"a JSON error", [] { const auto j = nlohmann::json::parse("{\"secret text\""); },
         "internal error in a timer: JSON exception 101"},
        {"anything else", [] { throw 42; }, "internal error in a timer"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        Log log([&lines](const std::string &line) { lines.push_back(line); });
        try {
            c.thrower();
            ADD_FAILURE() << c.name << " did not throw";
        } catch (...) {
            log_current_exception(log, "a timer");
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), c.line) << c.name;
        EXPECT_EQ(lines[0].find("secret text"), std::string::npos) << c.name;
    }
}

} // namespace
} // namespace ondrel::gw::test
