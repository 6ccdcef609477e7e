// JSON from outside: bounded nesting, exactly one value, no NUL.

#include "common/json.h"

#include <gtest/gtest.h>

namespace ondrel::gw {
namespace {

TEST(ParseJson, NestingIsBoundedAndOnlyOneValueIsAccepted)
{
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct
    {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"escaped quote keeps the string open", R"(["\"[[[[", 1])", true},
        {"white space around the value", " \r\n{\"a\":1}\t\n", true},
        {"NUL after the value", std::string("{\"a\":1}") + '\0' + "junk", false},
        {"NUL inside a string", std::string("[\"a") + '\0' + "b\"]", false},
        {"trailing bytes", "{\"a\":1} x", false},
        {"two values", "{}{}", false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!parse_json(c.text).is_discarded(), c.accepted) << c.name;
}

} // namespace
} // namespace ondrel::gw
