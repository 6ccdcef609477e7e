// JSON from outside: bounded nesting, exactly one value, no NUL.

#include "common/json.h"

#include <gtest/gtest.h>

namespace ondrel::gw {
namespace {

TEST(ParseJson, NestingAndItemsAreBoundedAndOnlyOneValueIsAccepted)
{
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A list of n numbers; an object of n members.
    const auto list = [](size_t n) {
        std::string text = "[0";
        for (size_t i = 1; i < n; ++i)
            text += ",0";
        return text + "]";
    };
    const auto object = [](size_t n) {
        std::string text = "{";
        for (size_t i = 0; i < n; ++i)
            text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        return text + "}";
    };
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
        {"100,000 items", list(100000), true},
        {"100,001 items", list(100001), false},
        {"an object of 100,001 members", object(100001), false},
        {"each container counts", "[" + list(50000) + "," + list(50000) + "]", false},
        {"commas inside strings do not count", "[\"" + std::string(200000, ',') + "\"]", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!parse_json(c.text).is_discarded(), c.accepted) << c.name;
}

} // namespace
} // namespace ondrel::gw
