#pragma once
// A model's reasoning is never part of its answer, and the user's text always is.

#include <string>
#include <string_view>

namespace ondrel::gw {

// True when the user's text mentions a reasoning tag: a model that echoes or
// translates it writes the tag as text.
bool mentions_reasoning_tags(std::string_view prompt);

// Drops the reasoning a model wrote ahead of its answer: a leading
// <think>...</think> block, and unless the prompt mentions the tags, a
// leading "...</think>" (templates that put the opening tag into the prompt)
// or a leading <think> that runs to the end (answer cut off while thinking).
// Tags anywhere else are the answer's own text. White space left at the start
// by a removed block is dropped as well. Linear in the text's length.
std::string strip_reasoning(std::string_view text, bool tags_in_prompt);

} // namespace ondrel::gw
