#pragma once
// The text the streaming fake upstream writes and the stream probe expects:
// both sides generate it, so checking an answer needs no copy of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::bench {

// UTF-8 code points in `s` (continuation bytes are not counted).
inline size_t code_points(std::string_view s)
{
    size_t n = 0;
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// `chars` code points of mixed English and Chinese prose with a line break
// every 80. Free of '&' and '<' (the gateway escapes one and strips think
// tags), and of white space at either end (the app trims it).
inline std::string stream_text(size_t chars)
{
    static const std::vector<std::string> cycle = [] {
        const std::string seed = "Long answers reach the user, one piece at a time. "
                                 "长篇回答逐段送达用户，不再中途超时。 ";
        std::vector<std::string> cps;
        for (size_t i = 0; i < seed.size();) {
            size_t len = 1;
            while (i + len < seed.size() && (static_cast<unsigned char>(seed[i + len]) & 0xC0) == 0x80)
                ++len;
            cps.push_back(seed.substr(i, len));
            i += len;
        }
        return cps;
    }();
    std::string out;
    out.reserve(chars * 2);
    for (size_t i = 0; i < chars; ++i) {
        const bool edge = i + 1 == chars;
        std::string cp = (i % 80 == 79) ? std::string("\n") : cycle[i % cycle.size()];
        if (edge && (cp == " " || cp == "\n"))
            cp = ".";
        out += cp;
    }
    return out;
}

// Byte offset just past the first `n` code points of `s` from byte `from`.
inline size_t advance_code_points(std::string_view s, size_t from, size_t n)
{
    size_t i = from;
    while (n > 0 && i < s.size()) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
        --n;
    }
    return i;
}

} // namespace ondrel::bench
