#pragma once
// Small text helpers shared by the server and the back-ends.

#include <string>
#include <string_view>
#include <vector>

namespace ondrel::gw {

// The app resolves HTML character references in every result it receives, so a
// literal "&" from a back-end must travel as "&amp;" to reach the user unchanged.
// "&" is the only character that can start a reference, so it is the only one escaped.
std::string escape_amp(std::string_view text);

// Drops a model's reasoning: every <think>...</think> block, a lone leading
// "...</think>" (templates that put the opening tag into the prompt) and an
// unterminated <think> that runs to the end (answer cut off while thinking).
// White space left at the start by a removed block is dropped as well.
std::string strip_reasoning(std::string_view text);

// Compares without an early exit so the time taken does not reveal how many
// leading characters of a guessed token were right.
bool constant_time_equal(std::string_view a, std::string_view b);

// Makes a back-end's message fit for a log line or an error reply: control
// characters become spaces, runs of white space collapse, and the result is cut
// to max_bytes (on a UTF-8 boundary) with "..." appended.
std::string one_line(std::string_view text, size_t max_bytes = 200);

// A field of a log line taken from a request (the path): every control
// character, space, backslash, NEL, LINE and PARAGRAPH SEPARATOR escaped, so
// the field can neither end the line nor look like two fields; cut to about
// max_bytes on a UTF-8 boundary with "..." appended.
std::string log_field(std::string_view text, size_t max_bytes = 120);

// Replaces every occurrence of each secret (if non-empty) with "***".
std::string redact(std::string text, const std::vector<std::string> &secrets);

// True when text holds nothing but ASCII white space.
bool is_blank(std::string_view text);

} // namespace ondrel::gw
