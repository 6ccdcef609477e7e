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

// Space, tab, line feed, carriage return, form feed, vertical tab.
bool is_ascii_space(char c);
std::string ascii_lower(std::string text);
// Without ASCII white space at either end (a header value and its line end).
std::string_view trim_ascii_space(std::string_view text);
// Whether text starts with prefix, ignoring ASCII case; prefix is lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix);
// Digits only, at most max: the number; anything else (empty, a sign, over max): -1.
long parse_digits(std::string_view text, long max);
// Bytes of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot
// start a well-formed one (a continuation byte, C0, C1, F5 and above).
size_t utf8_sequence_length(unsigned char lead);
// Unicode code points in UTF-8 text (what vendors mean by "characters").
size_t utf8_chars(std::string_view text);
// Splits at commas, trimming ASCII white space; empty entries dropped.
std::vector<std::string> comma_list(std::string_view text);

} // namespace ondrel::gw
