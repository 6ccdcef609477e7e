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
        bool tags_in_prompt = false;
    } cases[] = {
        {"plain answer", "plain answer"},
        {"<think>hmm</think>\n\nanswer", "answer"},
        {"\n<think>hmm</think>answer", "answer"},
        {"<think>a</think>one<think>b</think> two", "one<think>b</think> two"}, // only the leading block
        {"reasoning only</think>\nanswer", "answer"},                           // template opened the block
        {"<think>cut off while thinking", ""},
        {"<think></think>", ""},
        {"answer <think>aside</think> more", "answer <think>aside</think> more"}, // tags in the text are text
        {"Wrap it in <think> to hide it", "Wrap it in <think> to hide it"},
        {" <think></think> <think></think> <think></think>", "<think></think> <think></think>"},
        {"  keep leading space", "  keep leading space"}, // nothing removed, nothing trimmed
        {"x </think> y", "y"},                            // lone close: everything before it is reasoning
        // The user's text mentions the tags: only a whole leading block is the model's.
        {"x </think> y", "x </think> y", true},
        {"<think> opens a block", "<think> opens a block", true},
        {"<think>plan</think>Use </think> to close", "Use </think> to close", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strip_reasoning(c.in, c.tags_in_prompt), c.out) << c.in;
}

} // namespace
} // namespace ondrel::gw
