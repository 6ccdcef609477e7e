#pragma once
// A model's reasoning is never part of its answer.

#include <string>
#include <string_view>

namespace ondrel::gw {

// Drops a model's reasoning: every <think>...</think> block, a lone leading
// "...</think>" (templates that put the opening tag into the prompt) and an
// unterminated <think> that runs to the end (answer cut off while thinking).
// White space left at the start by a removed block is dropped as well.
std::string strip_reasoning(std::string_view text);

} // namespace ondrel::gw
