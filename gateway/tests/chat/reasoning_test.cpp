// A model's reasoning never reaches the answer.

#include "chat/reasoning.h"

#include <gtest/gtest.h>

namespace ondrel::gw {
namespace {

TEST(StripReasoning, DropsThinkingKeepsAnswer)
{
    const struct
    {
        const char *in, *out;
    } cases[] = {
        {"plain answer", "plain answer"},
        {"<think>hmm</think>\n\nanswer", "answer"},
        {"<think>a</think>one<think>b</think> two", "one two"},
        {"reasoning only</think>\nanswer", "answer"}, // template opened the block
        {"<think>cut off while thinking", ""},
        {"<think></think>", ""},
        {"answer <think>aside</think> more", "answer  more"},
        {"  keep leading space", "  keep leading space"}, // nothing removed, nothing trimmed
        {"x </think> y", "y"},                            // lone close: everything before it is reasoning
    };
    for (const auto &c : cases)
        EXPECT_EQ(strip_reasoning(c.in), c.out) << c.in;
}

} // namespace
} // namespace ondrel::gw
