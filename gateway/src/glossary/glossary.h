#pragma once
// A glossary: how names and terms must be rendered ("林晓月<TAB>Lin Xiaoyue").
// The file is written Chinese → English; an entry applies to translations
// into English as written and to translations into Chinese reversed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::gw {

struct GlossaryEntry
{
    std::string source; // as it occurs in the text to translate
    std::string target; // how it must be rendered
    bool operator==(const GlossaryEntry &o) const { return source == o.source && target == o.target; }
};

// Finds a term list's sources in a text: one pass over the text whatever the
// number of entries (an Aho-Corasick automaton over bytes).
class TermMatcher
{
public:
    TermMatcher() = default;
    // Sources must be unique and non-empty.
    explicit TermMatcher(std::vector<GlossaryEntry> entries);

    // The entries whose source occurs in text, each once, in the order of
    // their first occurrence. Scanning left to right, the longest source
    // starting at a place wins and the scan goes on after it (so 星河计划 is
    // found in 星河计划书, not 星河 as well). A source that begins or ends with
    // an ASCII letter or digit counts only where the text has no ASCII letter
    // or digit right beside it ("clip" is not in "clipping"); ASCII letters
    // match in any case.
    std::vector<const GlossaryEntry *> find(std::string_view text) const;

    // One occurrence of a source in a text: bytes [offset, offset + length).
    struct Match
    {
        size_t offset = 0;
        size_t length = 0;
        const GlossaryEntry *entry = nullptr;
    };
    // Every occurrence find() goes by, in the order of the text; none overlap
    // (for markup wrapped around each).
    std::vector<Match> find_all(std::string_view text) const;

    const std::vector<GlossaryEntry> &entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    // (entry, offset) of each occurrence the scan keeps, in text order.
    std::vector<std::pair<uint32_t, size_t>> scan(std::string_view text) const;

    // One state of the automaton. States are numbered breadth first with
    // each state's children in byte order, so a state's children are the
    // states from its first_child up to the next state's first_child, their
    // bytes in bytes_.
    struct Node
    {
        uint32_t first_child = 0;
        uint32_t fail = 0;
        int32_t entry = -1;  // the entry whose source ends here
        uint32_t output = 0; // the next state down the fail chain with an entry; 0: none
    };
    static constexpr uint32_t kNoTable = UINT32_MAX;
    uint32_t children_end(uint32_t state) const;
    uint32_t next(uint32_t state, unsigned char folded) const;

    std::vector<GlossaryEntry> entries_;
    std::vector<Node> nodes_;          // [0] is the root
    std::vector<unsigned char> bytes_; // the byte leading into each state
    // All 256 transitions of the root and of the shallow states with many
    // children, which most bytes of a text pass through: table_at_[state],
    // for the states it covers, is where they start in tables_.
    std::vector<uint32_t> table_at_;
    std::vector<uint32_t> tables_;
};

// Bounds on one glossary file.
inline constexpr size_t kMaxGlossaryEntries = 20000;
inline constexpr size_t kMaxGlossaryBytes = 2 * 1024 * 1024;

class Glossary
{
public:
    Glossary();                                            // empty
    explicit Glossary(std::vector<GlossaryEntry> entries); // Chinese → English, sources unique

    // Reads a glossary file: UTF-8, one "source<TAB>target" a line, "#"
    // comments and blank lines, CRLF and a BOM accepted. nullopt with *why
    // ("PATH:LINE: what is wrong", never more of the line than needed) when
    // it cannot be read or used.
    static std::optional<Glossary> read(const std::string &path, std::string *why);
    // Same, from the file's text (`path` only names it in *why).
    static std::optional<Glossary> parse(std::string_view text, const std::string &path, std::string *why);

    // own's entries win over team's for the same source.
    static Glossary merged(const Glossary &team, const Glossary &own);

    const std::vector<GlossaryEntry> &entries() const { return forward_->entries(); }
    size_t size() const { return forward_->size(); }
    bool empty() const { return forward_->empty(); }

    // The terms for a translation into target: "en" as written, "zh-cn"
    // reversed (where two sources share a rendering, the earlier line's
    // reverse wins).
    const TermMatcher &for_target(const std::string &target) const;

    // A short hex digest of the entries (16 characters): equal for equal
    // glossaries, different otherwise; part of cache keys and vendor-side
    // glossary names.
    const std::string &version() const { return version_; }

private:
    std::shared_ptr<const TermMatcher> forward_, reverse_;
    std::string version_;
};

// The team's glossary and each user's own (ONDREL_GLOSSARY_DIR/NAME.tsv),
// read together and swapped whole, so a request sees one version.
class GlossaryBook
{
public:
    // Reads `file` (may be empty: no team glossary) and, for each of
    // `users`, `dir`/NAME.tsv when dir is set and that file exists. nullopt
    // with *why when any file that exists cannot be used.
    static std::optional<GlossaryBook> load(const std::string &file, const std::string &dir,
                                            const std::vector<std::string> &users, std::string *why);

    // What applies to user's requests ("-": the shared token's), the team's
    // merged with theirs; null when nothing does.
    std::shared_ptr<const Glossary> for_user(const std::string &user) const;

    size_t team_entries() const;
    size_t user_glossaries() const; // users with a file of their own

private:
    std::shared_ptr<const Glossary> team_;
    std::vector<std::pair<std::string, std::shared_ptr<const Glossary>>> users_; // sorted by name
};

} // namespace ondrel::gw
