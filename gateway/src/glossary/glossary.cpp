/*
 * Reads tab-separated term lists, checks them line by line and builds two matchers from each, one
 * for the list as written and one for it reversed. Bytes go from read_file through Glossary::parse
 * to the Glossary constructor, which also derives the version digest. GlossaryBook::load takes the
 * team's file first and then the users', because each user's glossary is merged over the team's as
 * it is loaded. A failure at any step comes back as nullopt, with the message in *why.
 */
#include "glossary/glossary.h"

#include "common/text.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace ondrel::gw {

namespace {

// Bumped whenever the serialisation below changes, so no old version can
// name a different glossary.
constexpr std::string_view kVersionTag = "ondrel-glossary-1\n";
// Counted in bytes, not characters: 40 bytes hold 13 Chinese characters of three bytes each.
constexpr size_t kQuotedBytes = 40;

std::string compute_version(const std::vector<GlossaryEntry> &entries)
{
    // Lengths first, so no two lists of entries serialise alike.
    std::string canonical(kVersionTag);
    for (const auto &e : entries) {
        // The entry AI → x becomes "2:AI1:x" and a newline. Entries are taken in list order, so
        // the same entries in another order give another version.
        canonical += std::to_string(e.source.size()) + ':' + e.source;
        canonical += std::to_string(e.target.size()) + ':' + e.target;
        canonical += '\n';
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(canonical.data(), canonical.size(), digest, &size, EVP_sha256(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Eight bytes of the digest, two hex digits each, make the 16 characters.
    for (unsigned int i = 0; i < 8 && i < size; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// A term as messages show it: quoted, and cut on a character boundary when
// long, since a line may be anything.
std::string quoted(std::string_view term)
{
    if (term.size() <= kQuotedBytes)
        return '"' + std::string(term) + '"';
    size_t cut = kQuotedBytes;
    // term[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
    // character. With three-byte characters, byte 40 is the middle of the fourteenth, so the cut
    // moves back to 39.
    while (cut > 0 && (static_cast<unsigned char>(term[cut]) & 0xC0) == 0x80)
        --cut;
    return '"' + std::string(term.substr(0, cut)) + "…\"";
}

// Where the first byte that is not part of well-formed UTF-8 is; npos when
// none is. Overlong forms, surrogates and code points past U+10FFFF count as
// broken too: a vendor would refuse them.
size_t broken_utf8_at(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const size_t len = utf8_sequence_length(lead);
        // A length of 0 must end the scan here, as i would not advance on it. The second test
        // catches a sequence cut off by the end of the line and keeps the reads below in bounds.
        if (len == 0 || len > s.size() - i)
            return i;
        if (len > 1) {
            // Four lead bytes narrow the range of the second byte, which is where overlong forms,
            // surrogates and too large code points show. ED A0 80 would be U+D800: A0 is above 9F,
            // so the lead's offset is returned.
            unsigned char low = 0x80, high = 0xBF;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
            else if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
            const auto second = static_cast<unsigned char>(s[i + 1]);
            if (second < low || second > high)
                return i;
            for (size_t k = 2; k < len; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                    return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

// Strips ASCII spaces alone; a full-width space stays part of the term.
std::string_view trim_spaces(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The "2 MiB" is written out here and again in read_file, so both change together with
// kMaxGlossaryBytes.
std::string too_large(const std::string &path, unsigned long long bytes)
{
    return path + ": larger than 2 MiB (" + std::to_string(bytes) + " bytes)";
}

void set(std::string *why, std::string message)
{
    if (why)
        *why = std::move(message);
}

// What read() does; *open_errno tells the caller a missing file from one
// that cannot be used.
std::optional<Glossary> read_file(const std::string &path, std::string *why, int *open_errno)
{
    *open_errno = 0;
    // Non-blocking so a FIFO put in the file's place cannot hang a reload;
    // such a thing is refused below anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Failures after this one leave *open_errno at 0, so a file that opens but cannot be used is
    // not mistaken for a missing one.
    if (fd < 0) {
        *open_errno = errno;
        set(why, path + ": cannot read: " + std::strerror(errno));
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st
    {};
    if (::fstat(fd, &st) != 0) {
        set(why, path + ": cannot read: " + std::strerror(errno));
        return std::nullopt;
    }
    // A directory opens read-only without error, so it is turned away here. The check is on the
    // open descriptor, so it holds for the very file being read.
    if (!S_ISREG(st.st_mode)) {
        set(why, path + ": not a regular file");
        return std::nullopt;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxGlossaryBytes) {
        set(why, too_large(path, static_cast<unsigned long long>(st.st_size)));
        return std::nullopt;
    }
    // One byte more than allowed, in case the file grew since fstat.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // A full buffer means the file grew. It doubles up to one byte over the limit; once that
        // is full too, the file is known to be too large and reading stops. A file that kept its
        // 100 bytes leaves the 101st free, and the next read returns 0.
        if (got == text.size()) {
            if (text.size() > kMaxGlossaryBytes)
                break;
            text.resize(std::min(text.size() * 2, kMaxGlossaryBytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set(why, path + ": cannot read: " + std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxGlossaryBytes) {
        set(why, path + ": larger than 2 MiB");
        return std::nullopt;
    }
    return Glossary::parse(text, path, why);
}

} // namespace

// Goes through the other constructor so that both matchers exist and entries(), size() and empty()
// have something to dereference.
Glossary::Glossary() : Glossary(std::vector<GlossaryEntry>{}) {}

Glossary::Glossary(std::vector<GlossaryEntry> entries)
{
    // Each rendering read back once, as the earliest entry that has it; case
    // does not count, as in matching.
    std::vector<GlossaryEntry> reverse;
    reverse.reserve(entries.size());
    std::unordered_set<std::string> renderings;
    renderings.reserve(entries.size());
    for (const auto &e : entries)
        if (!e.target.empty() && renderings.insert(ascii_lower(e.target)).second)
            reverse.push_back({e.target, e.source});
    // Must come before the move below, which gives the entries away. The reverse list needs no
    // hashing, since it follows from the entries.
    version_ = compute_version(entries);
    forward_ = std::make_shared<const TermMatcher>(std::move(entries));
    reverse_ = std::make_shared<const TermMatcher>(std::move(reverse));
}

// Drops the errno, so a missing file is an error here like any other.
std::optional<Glossary> Glossary::read(const std::string &path, std::string *why)
{
    int open_errno = 0;
    return read_file(path, why, &open_errno);
}

std::optional<Glossary> Glossary::parse(std::string_view text, const std::string &path, std::string *why)
{
    // Checked again here because parse() can also be given text that did not come through
    // read_file.
    if (text.size() > kMaxGlossaryBytes) {
        set(why, too_large(path, text.size()));
        return std::nullopt;
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    size_t line_no = 0;
    // Takes line_no by reference, so a message names the line being read when it is called.
    auto fail = [&](const std::string &what) {
        set(why, path + ':' + std::to_string(line_no) + ": " + what);
        return std::nullopt;
    };
    std::vector<GlossaryEntry> entries;
    struct Seen
    {
        size_t entry, line;
    };
    // By folded source: matching ignores ASCII case, so "Apple" and "apple"
    // are one term.
    std::unordered_map<std::string, Seen> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        ++line_no;
        const size_t newline = text.find('\n', pos);
        std::string_view line = text.substr(pos,
                                            newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        pos = newline == std::string_view::npos ? text.size() : newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        // Comments are passed over before the checks below, so they may hold any bytes. A term
        // cannot start with "#", even after spaces.
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        if (const size_t bad = broken_utf8_at(line); bad != std::string_view::npos)
            return fail("not valid UTF-8 (byte " + std::to_string(bad + 1) + " of the line)");
        for (char c : line) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && c != '\t') || b == 0x7F) {
                static const char kDigits[] = "0123456789ABCDEF";
                return fail(std::string("a control character (0x") + kDigits[b >> 4] + kDigits[b & 15]
                            + ") in the line");
            }
        }
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return fail("no tab between the term and its rendering");
        if (line.find('\t', tab + 1) != std::string_view::npos)
            return fail("more than one tab (exactly one goes between the term and its rendering)");
        const std::string_view source = trim_spaces(line.substr(0, tab));
        const std::string_view target = trim_spaces(line.substr(tab + 1));
        if (source.empty())
            return fail("no term before the tab");
        if (target.empty())
            return fail("no rendering after the tab");

        // Records the index the entry will get from the push_back below; each path between the two
        // that skips it for a new term leaves the function.
        const auto [it, added] = seen.try_emplace(ascii_lower(std::string(source)), Seen{entries.size(), line_no});
        if (!added) {
            const GlossaryEntry &earlier = entries[it->second.entry];
            // The same term with the same rendering is harmless: "apple" after "Apple" is dropped
            // if both give 苹果, but refused if the renderings differ in any byte.
            if (earlier.target == target)
                continue;
            std::string what = quoted(source) + " already has another rendering on line "
                + std::to_string(it->second.line);
            if (earlier.source != source)
                what += " (as " + quoted(earlier.source) + "; case does not count)";
            return fail(what);
        }
        // Tested after duplicates are dropped, so repeats do not count: entry 20000 is accepted
        // and the next new term fails.
        if (entries.size() == kMaxGlossaryEntries)
            return fail("more than " + std::to_string(kMaxGlossaryEntries) + " entries");
        entries.push_back({std::string(source), std::string(target)});
    }
    // A file with nothing but comments gives an empty glossary, not a failure.
    return Glossary(std::move(entries));
}

// Sources stay unique if they are in both inputs, as a team entry gives way to an own one that
// differs just in case. The entry limit is per file, so the result may exceed it.
Glossary Glossary::merged(const Glossary &team, const Glossary &own)
{
    // Own entries first: where a rendering is shared, theirs is also the one
    // read back into Chinese.
    std::vector<GlossaryEntry> entries = own.entries();
    std::unordered_set<std::string> mine;
    mine.reserve(entries.size());
    for (const auto &e : entries)
        mine.insert(ascii_lower(e.source));
    for (const auto &e : team.entries())
        if (!mine.count(ascii_lower(e.source)))
            entries.push_back(e);
    return Glossary(std::move(entries));
}

// The codes are compared exactly; any other target gets a shared matcher without entries. The
// reference into forward_ or reverse_ is good while this glossary or a copy of it lives.
const TermMatcher &Glossary::for_target(const std::string &target) const
{
    if (target == "en")
        return *forward_;
    if (target == "zh-cn")
        return *reverse_;
    static const TermMatcher none;
    return none;
}

std::optional<GlossaryBook> GlossaryBook::load(const std::string &file, const std::string &dir,
                                               const std::vector<std::string> &users, std::string *why)
{
    GlossaryBook book;
    if (!file.empty()) {
        auto team = Glossary::read(file, why);
        if (!team)
            return std::nullopt;
        book.team_ = std::make_shared<const Glossary>(std::move(*team));
    }
    if (!dir.empty()) {
        std::vector<std::string> names = users;
        // for_user searches users_ by halves, so names must go in sorted, and once each.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto &name : names) {
            int open_errno = 0;
            std::string problem;
            auto own = read_file(dir + "/" + name + ".tsv", &problem, &open_errno);
            // Just a file that does not exist is skipped. One that exists but may not be opened
            // fails the whole load, so a user's terms do not vanish unnoticed.
            if (!own && open_errno == ENOENT)
                continue;
            if (!own) {
                set(why, std::move(problem));
                return std::nullopt;
            }
            auto mine = book.team_ ? std::make_shared<const Glossary>(Glossary::merged(*book.team_, *own))
                                   : std::make_shared<const Glossary>(std::move(*own));
            book.users_.emplace_back(name, std::move(mine));
        }
    }
    return book;
}

// A user without a file falls back to the team's glossary, which may be null. The returned pointer
// keeps its glossary alive after the book is gone.
std::shared_ptr<const Glossary> GlossaryBook::for_user(const std::string &user) const
{
    auto it = std::lower_bound(users_.begin(), users_.end(), user,
                               [](const auto &entry, const std::string &name) { return entry.first < name; });
    const std::shared_ptr<const Glossary> &g = it != users_.end() && it->first == user ? it->second : team_;
    // An empty glossary is reported as null too, so callers have one case to test.
    return g && !g->empty() ? g : nullptr;
}

size_t GlossaryBook::team_entries() const
{
    return team_ ? team_->size() : 0;
}

// Counts files loaded, even those without entries.
size_t GlossaryBook::user_glossaries() const
{
    return users_.size();
}

} // namespace ondrel::gw
