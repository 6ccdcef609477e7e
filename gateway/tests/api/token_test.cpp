// The client token as the Authorization header carries it: "Bearer" in any
// case, spaces around the token ignored, every byte of it compared.

#include "api/token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondrel::gw::test {
namespace {

// The header is passed as a pointer and a length, so the bytes need no terminator and may include
// a NUL.
TEST(BearerToken, IsReadOnlyFromTheBearerScheme)
{
    // Having no token and having an empty one are different results: "Bearer " carries "", while
    // "Bearer" without its space carries none. Only spaces are trimmed, not tabs. The NUL row
    // gives its length, 7 bytes of scheme and 6 of token, because a plain literal would end at the
    // NUL.
    const struct
    {
        const char *name;
        std::optional<std::string> header; // nullopt: no header
        std::optional<std::string> token;  // nullopt: none carried
    } cases[] = {
        {"no header", std::nullopt, std::nullopt},
        {"the scheme's usual case", "Bearer tok-1", "tok-1"},
        {"lower case", "bearer tok-1", "tok-1"},
        {"upper case", "BEARER tok-1", "tok-1"},
        {"spaces around the token", "Bearer   tok-1  ", "tok-1"},
        {"a space inside stays", "Bearer tok 1", "tok 1"},
        {"a tab is part of the token", "Bearer tok-1\t", "tok-1\t"},
        {"the scheme alone", "Bearer ", ""},
        {"the scheme without its space", "Bearer", std::nullopt},
        {"a tab for the space", "Bearer\ttok-1", std::nullopt},
        {"another scheme", "Basic dG9rLTE=", std::nullopt},
        {"a token without a scheme", "tok-1", std::nullopt},
        {"a NUL inside", std::string("Bearer tok\0-1", 13), std::string("tok\0-1", 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = c.header ? bearer_token(c.header->data(), c.header->size()) : bearer_token(nullptr, 0);
        // Stops the test on a mismatch, so that the expected token below is read only when there
        // is one.
        ASSERT_EQ(token.has_value(), c.token.has_value());
        if (token) {
            EXPECT_EQ(std::string(*token), *c.token);
        }
    }
}

TEST(BearerToken, MatchesOnlyTheWholeTokenAndAnEmptyOneLetsEveryoneIn)
{
    // The row ending in a NUL is 13 bytes long, one more than "Bearer tok-1". A comparison that
    // stopped at the NUL would wrongly accept it. The last three rows have no token set on the
    // gateway, and then even another scheme or no header matches.
    const struct
    {
        std::optional<std::string> header;
        std::string token; // the gateway's
        bool matches;
    } cases[] = {
        {"Bearer tok-1", "tok-1", true},  {"bearer  tok-1 ", "tok-1", true},
        {"Bearer tok-", "tok-1", false},  {"Bearer tok-12", "tok-1", false},
        {"Bearer TOK-1", "tok-1", false}, {std::string("Bearer tok-1\0", 13), "tok-1", false},
        {"Basic tok-1", "tok-1", false},  {"Bearer ", "tok-1", false},
        {std::nullopt, "tok-1", false},   {std::nullopt, "", true},
        {"Basic anything", "", true},     {"Bearer whatever", "", true},
    };
    for (const auto &c : cases) {
        const std::string shown = c.header ? *c.header : "(none)";
        const bool matches = c.header ? bearer_token_matches(c.header->data(), c.header->size(), c.token)
                                      : bearer_token_matches(nullptr, 0, c.token);
        EXPECT_EQ(matches, c.matches) << shown << " against \"" << c.token << "\"";
    }
}

} // namespace
} // namespace ondrel::gw::test
