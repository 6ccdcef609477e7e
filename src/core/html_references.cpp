#include "html_references.h"

#include <cstdint>
#include <cstring>

// The SSE2 paths read 64-bit lanes as integers, which needs x86-64 (and is little-endian
// like the table's keys). ONDREL_REFERENCES_PORTABLE builds the plain paths there too, so
// that they are tested where they are not the default.
#if defined(__SSE2__) && defined(__x86_64__) && !defined(ONDREL_REFERENCES_PORTABLE)
#define ONDREL_REFERENCES_SSE2 1
#include <emmintrin.h>
#endif

namespace ondrel {

namespace {

#include "html_entities_table.inc"

constexpr std::uint16_t kEmptySlot = 0xFFFF;

inline bool is_ascii_digit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

inline bool is_ascii_alnum(char16_t c)
{
    // c | 0x20 folds upper-case letters onto lower-case ones and maps nothing else into a..z.
    return is_ascii_digit(c) || (char16_t(c | 0x20) >= u'a' && char16_t(c | 0x20) <= u'z');
}

// Digit values of '0'..'9', 'A'..'F', 'a'..'f'; 0xFF elsewhere. One table serves
// both bases (a digit is valid when its value is below the base), so decimal and hex
// references share one branch-poor loop; replies mix them unpredictably.
constexpr struct DigitValues
{
    unsigned char value[128];
    constexpr DigitValues() : value()
    {
        for (int c = 0; c < 128; ++c)
            value[c] = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'      ? c - 'a' + 10
                : c >= 'A' && c <= 'F'      ? c - 'A' + 10
                                            : 0xFF;
    }
} kDigitValues;

inline unsigned digit_value(char16_t c)
{
    return c < 128 ? kDigitValues.value[c] : 0xFF;
}

// kLowBytes[n]: a mask of the low n bytes of a word, for n = 0..8.
constexpr std::uint64_t kLowBytes[9] = {
    0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF, ~std::uint64_t(0),
};

// The alphanumeric run after a '&' as a table key: its bytes, zero-padded, in
// little-endian words. The length stops one past the longest name: a longer run cannot
// end in a semicolon-terminated name, and the legacy names are all short.
struct NameRun
{
    std::uint64_t word[4] = {0, 0, 0, 0};
    int length = 0;
};
constexpr int kRunCap = kMaxNameLength + 1;
static_assert(kRunCap <= 32, "a run must fit the four words of NameRun");

#if defined(ONDREL_REFERENCES_SSE2)
// Two bits per unit (movemask of 16-bit lanes), set where the unit is an ASCII letter
// or digit. Unsigned "x < n" is "saturating x - (n - 1) == 0".
inline unsigned alnum_mask(__m128i units)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i digit = _mm_sub_epi16(units, _mm_set1_epi16('0'));
    const __m128i letter = _mm_sub_epi16(_mm_or_si128(units, _mm_set1_epi16(0x20)), _mm_set1_epi16('a'));
    const __m128i is_digit = _mm_cmpeq_epi16(_mm_subs_epu16(digit, _mm_set1_epi16(9)), zero);
    const __m128i is_letter = _mm_cmpeq_epi16(_mm_subs_epu16(letter, _mm_set1_epi16(25)), zero);
    return unsigned(_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)));
}
#endif

inline NameRun scan_name(const char16_t *p, const char16_t *end)
{
    NameRun run;
#if defined(ONDREL_REFERENCES_SSE2)
    // A word (eight units) at a time: classify, narrow to bytes, cut at the first other
    // unit. Most names fit the first word.
    while (run.length < kRunCap && end - p >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned mask = alnum_mask(units);
        const int n = __builtin_ctz(~mask) / 2; // 8 when all are (mask has 16 bits)
        run.word[run.length / 8] = std::uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(units, units))) & kLowBytes[n];
        run.length += n;
        if (n < 8)
            return run;
        p += 8;
    }
#endif
    for (; run.length < kRunCap && p < end && is_ascii_alnum(*p); ++p, ++run.length)
        run.word[run.length / 8] |= std::uint64_t(*p) << (8 * (run.length % 8));
    return run;
}

// Every name's first 16 bytes as key words, built at compile time from the pool, so
// that a probe compares two words.
constexpr struct NameKeys
{
    std::uint64_t word[kEntryCount][2];
    constexpr NameKeys() : word()
    {
        for (int i = 0; i < kEntryCount; ++i) {
            for (int j = 0; j < kEntries[i].name_length && j < 16; ++j) {
                const auto byte = static_cast<unsigned char>(kNamePool[kEntries[i].name_offset + j]);
                word[i][j / 8] |= std::uint64_t(byte) << (8 * (j % 8));
            }
        }
    }
} kNameKeys;

// Bytes 16.. of a long name against the run (same length already checked).
bool same_tail(const NamedEntry &e, const NameRun &run)
{
    const char *name = kNamePool + e.name_offset;
    for (int j = 16; j < run.length; ++j) {
        if (std::uint64_t(static_cast<unsigned char>(name[j])) != ((run.word[j / 8] >> (8 * (j % 8))) & 0xFF))
            return false;
    }
    return true;
}

const NamedEntry *find_name(const NameRun &run)
{
    std::uint64_t hash = run.word[0] * kHashMultipliers[0] ^ run.word[1] * kHashMultipliers[1];
    if (run.length > 16)
        hash ^= run.word[2] * kHashMultipliers[2] ^ run.word[3] * kHashMultipliers[3];
    constexpr std::size_t mask = (std::size_t(1) << kNameSlotBits) - 1;
    for (std::size_t slot = std::size_t(hash >> (64 - kNameSlotBits));; slot = (slot + 1) & mask) {
        const std::uint16_t index = kNameSlots[slot];
        if (index == kEmptySlot)
            return nullptr;
        const NamedEntry &e = kEntries[index];
        const std::uint64_t *key = kNameKeys.word[index];
        // The length test keeps a longer name with the same first 16 bytes from matching.
        const std::uint64_t differ = (key[0] ^ run.word[0]) | (key[1] ^ run.word[1])
            | std::uint64_t(e.name_length != run.length);
        if (!differ && (run.length <= 16 || same_tail(e, run)))
            return &e;
    }
}

// A legacy name is at most one word, and its zero padding pins its length.
const LegacyName *find_legacy_name(std::uint64_t key)
{
    constexpr std::size_t mask = (std::size_t(1) << kLegacySlotBits) - 1;
    for (std::size_t slot = std::size_t((key * kHashMultipliers[0]) >> (64 - kLegacySlotBits));;
         slot = (slot + 1) & mask) {
        const LegacyName &e = kLegacySlots[slot];
        if (e.key == key)
            return &e;
        if (e.key == 0)
            return nullptr;
    }
}

// Writes the code point a numeric reference stands for, with the tokenizer's repairs:
// null, surrogates and values past U+10FFFF become U+FFFD, 0x80..0x9F are read as
// Windows-1252 (as legacy pages meant them), other controls and noncharacters stay.
// Selects rather than branches, as replies mix these cases unpredictably. Both units
// are always stored: a numeric reference is at least three characters long, so the
// second store stays behind the input position, inside the buffer.
inline char16_t *put_numeric(char16_t *out, std::uint32_t value)
{
    // All masks, so that the compiler keeps to selects.
    const std::uint32_t replaced = 0u - std::uint32_t((value == 0) | (value > 0x10FFFF) | (value - 0xD800 < 0x800));
    std::uint32_t cp = (value & ~replaced) | (0xFFFDu & replaced);
    const std::uint32_t c1 = 0u - std::uint32_t(cp - 0x80 < 0x20);
    cp = (cp & ~c1) | (std::uint32_t(kWindows1252[(cp - 0x80) & 0x1F]) & c1);
    const std::uint32_t astral = std::uint32_t(cp >= 0x10000);
    const std::uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
    out[0] = char16_t((cp & (astral - 1)) | (high & (0u - astral)));
    out[1] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return out + 1 + astral;
}

// Saturate instead of overflowing: a long run of digits must not wrap around to a
// valid code point. Any value from here on ends up as U+FFFD.
constexpr std::uint32_t kTooLarge = 0x110000;

#if defined(ONDREL_REFERENCES_SSE2)
// Reads up to eight digits at p without a loop, since digit counts vary from one
// reference to the next. Returns the number of digits (8: there may be more) and
// their value in *value.
inline int parse_digits8(const char16_t *p, bool hex, std::uint64_t *value)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i dec = _mm_sub_epi16(units, _mm_set1_epi16('0'));
    const __m128i is_dec = _mm_cmpeq_epi16(_mm_subs_epu16(dec, _mm_set1_epi16(9)), zero);
    const __m128i letter = _mm_sub_epi16(_mm_or_si128(units, _mm_set1_epi16(0x20)), _mm_set1_epi16('a'));
    const __m128i is_letter = _mm_and_si128(_mm_cmpeq_epi16(_mm_subs_epu16(letter, _mm_set1_epi16(5)), zero),
                                            _mm_set1_epi16(hex ? -1 : 0));
    const __m128i digits = _mm_or_si128(_mm_and_si128(dec, is_dec),
                                        _mm_and_si128(_mm_add_epi16(letter, _mm_set1_epi16(10)), is_letter));
    const unsigned valid = unsigned(_mm_movemask_epi8(_mm_or_si128(is_dec, is_letter)));
    const int count = __builtin_ctz(~valid) / 2; // 8 when all are (valid has 16 bits)
    if (count == 0)
        return 0;
    // One digit per byte, the first in the lowest; shifting left drops the bytes past
    // the digits and leaves leading zeros, then pairs, quads and halves are combined.
    std::uint64_t x = std::uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(digits, zero)));
    x <<= 8 * (8 - count);
    // Base b: pairs are d0 * b + d1, quads p0 * b^2 + p1, halves q0 * b^4 + q1.
    const std::uint64_t pair = hex ? 16 * 256 + 1 : 10 * 256 + 1;
    const std::uint64_t quad = hex ? 256 * 65536 + 1 : 100 * 65536 + 1;
    const std::uint64_t half = (std::uint64_t(hex ? 65536 : 10000) << 32) + 1;
    x = ((x * pair) >> 8) & 0x00FF00FF00FF00FFull;
    x = ((x * quad) >> 16) & 0x0000FFFF0000FFFFull;
    x = (x * half) >> 32;
    *value = x & 0xFFFFFFFFu;
    return count;
}
#endif

// `p` points just past "&#". On a reference, writes its resolution to *out and returns
// the input position after it; otherwise returns nullptr.
inline const char16_t *resolve_numeric(const char16_t *p, const char16_t *end, char16_t *&out)
{
    const bool hex = p < end && (*p == u'x' || *p == u'X');
    p += hex;
    const unsigned base = hex ? 16 : 10;
    const char16_t *const digits = p;
    std::uint32_t value = 0;
    bool more = true; // digits may follow
#if defined(ONDREL_REFERENCES_SSE2)
    if (end - p >= 8) {
        std::uint64_t first = 0;
        const int count = parse_digits8(p, hex, &first);
        p += count;
        value = first >= kTooLarge ? kTooLarge : std::uint32_t(first);
        more = count == 8;
    }
#endif
    for (unsigned d; more && p < end && (d = digit_value(*p)) < base; ++p)
        value = value >= kTooLarge ? kTooLarge : value * base + d;
    if (p == digits)
        return nullptr; // "&#" or "&#x" without digits is plain text
    p += p < end && *p == u';';
    out = put_numeric(out, value);
    return p;
}

// `p` points just past the '&'. Same contract as resolve_numeric.
inline const char16_t *resolve_named(const char16_t *p, const char16_t *end, char16_t *&out)
{
    const NameRun run = scan_name(p, end);
    const char16_t *unit = nullptr;
    const char16_t *after = nullptr;
    const char16_t *const q = p + run.length;
    if (run.length <= kMaxNameLength && q < end && *q == u';') {
        if (const NamedEntry *e = run.length ? find_name(run) : nullptr) {
            unit = e->unit;
            after = q + 1;
        }
    }
    // Otherwise the longest legacy name that the run starts with.
    for (int length = run.length < kMaxLegacyLength ? run.length : kMaxLegacyLength;
         !unit && length >= kMinLegacyLength; --length) {
        if (const LegacyName *e = find_legacy_name(run.word[0] & kLowBytes[length])) {
            unit = e->unit;
            after = p + length;
        }
    }
    if (!unit)
        return nullptr;
    // Both units are stored as in put_numeric: a named reference is at least three
    // characters long ("&lt").
    out[0] = unit[0];
    out[1] = unit[1];
    out += 1 + (unit[1] != 0);
    return after;
}

// Copies [from, to) to out and returns the new end of the output.
inline char16_t *copy_text(char16_t *out, const char16_t *from, const char16_t *to, const char16_t *end)
{
    const std::size_t n = std::size_t(to - from);
#if defined(ONDREL_REFERENCES_SSE2)
    // Most gaps between references are short, so 32 units are copied whatever the
    // length. Reading and writing past `to` is harmless: the reads stay inside the
    // input, and as the output never gets ahead of the input, the writes stay inside
    // the buffer and are overwritten later.
    if (end - from >= 32) {
        for (int i = 0; i < 32; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
        if (n > 32)
            std::memcpy(out + 32, from + 32, (n - 32) * sizeof(char16_t));
        return out + n;
    }
#else
    (void)end;
#endif
    std::memcpy(out, from, n * sizeof(char16_t));
    return out + n;
}

#if defined(ONDREL_REFERENCES_SSE2)
// Bit i is set where block[i] is '&', for a block of 64 units.
inline std::uint64_t ampersands(const char16_t *block)
{
    const __m128i ampersand = _mm_set1_epi16(u'&');
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i + 8));
        // Narrow the 16-bit comparison lanes to bytes: one bit per unit.
        const __m128i hits = _mm_packs_epi16(_mm_cmpeq_epi16(a, ampersand), _mm_cmpeq_epi16(b, ampersand));
        bits |= std::uint64_t(unsigned(_mm_movemask_epi8(hits))) << i;
    }
    return bits;
}
#endif

} // namespace

QString resolve_html_references(const QString &text)
{
    if (!text.contains(u'&'))
        return text; // shares the data, no copy

    const char16_t *const begin = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = begin + text.size();
    // A resolution is never longer than its reference (the table generator checks the
    // named ones; a numeric one needs 7 characters before it yields a surrogate pair),
    // so the output never gets ahead of the input and the input size bounds it.
    QString result(text.size(), Qt::Uninitialized);
    char16_t *const out_begin = reinterpret_cast<char16_t *>(result.data());
    char16_t *out = out_begin;
    const char16_t *copied_to = begin; // input before this is in the output

    // The '&' positions come from bit masks rather than from where the previous
    // reference ended (no reference spans a '&'), so the work on successive references
    // does not wait on each other.
    const auto at_ampersand = [&](const char16_t *amp) {
        out = copy_text(out, copied_to, amp, end);
        const char16_t *const name = amp + 1;
        const char16_t *after = nullptr;
        if (name < end)
            after = *name == u'#' ? resolve_numeric(name + 1, end, out) : resolve_named(name, end, out);
        // Not a reference: the '&' is text and goes out with the next stretch.
        copied_to = after ? after : amp;
    };
    const char16_t *block = begin;
#if defined(ONDREL_REFERENCES_SSE2)
    for (; end - block >= 64; block += 64) {
        for (std::uint64_t bits = ampersands(block); bits; bits &= bits - 1)
            at_ampersand(block + __builtin_ctzll(bits));
    }
#endif
    for (; block < end; ++block) {
        if (*block == u'&')
            at_ampersand(block);
    }
    out = copy_text(out, copied_to, end, end);
    result.truncate(out - out_begin);
    return result;
}

} // namespace ondrel
