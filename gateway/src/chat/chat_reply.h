#pragma once
// The answer in a Chat Completions reply, whether it came as one JSON object
// or as a stream of events: the same rules turn its text into the result.

#include "transport/call.h"

#include <string>
#include <vector>

namespace ondrel::gw {

// The answer from the model's text and finish_reason: reasoning dropped (see
// strip_reasoning for tags_in_prompt), no usable text a 502, an answer cut at
// the token limit kept as partial.
CallResult chat_answer(std::string_view text, const std::string &finish_reason, bool tags_in_prompt);

// Reads choices[0].message.content of a Chat Completions reply (an error
// envelope inside a 200 is a 502). reasoning_content is never read.
CallResult parse_chat_reply(const std::string &body, const std::vector<std::string> &secrets, bool tags_in_prompt);

} // namespace ondrel::gw
