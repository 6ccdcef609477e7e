#include "glossary/glossary.h"

#include <algorithm>

namespace ondrel::gw {

namespace {

// Only ASCII letters fold: a byte of a longer UTF-8 sequence must never turn
// into another.
unsigned char fold(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Children from which a shallow state gets a table of its own.
constexpr uint32_t kTableChildren = 16;

} // namespace

TermMatcher::TermMatcher(std::vector<GlossaryEntry> entries) : entries_(std::move(entries))
{
    // The folded sources side by side, read once in the entries' order.
    struct Source
    {
        uint64_t head;     // the first eight folded bytes, which settle most comparisons
        uint32_t at, size; // in `folded`
        uint32_t index;    // the entry
        uint32_t state;    // while building: where its first `depth` bytes lead
    };
    std::vector<Source> sources;
    sources.reserve(entries_.size());
    size_t bytes = 0;
    for (const auto &e : entries_)
        bytes += e.source.size();
    std::string folded;
    folded.reserve(bytes);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const std::string &source = entries_[i].source;
        if (source.empty())
            continue;
        const auto at = static_cast<uint32_t>(folded.size());
        for (char c : source)
            folded += static_cast<char>(fold(c));
        uint64_t head = 0;
        for (size_t k = 0; k < 8; ++k)
            head = head << 8 | (k < source.size() ? static_cast<unsigned char>(folded[at + k]) : 0);
        sources.push_back({head, at, static_cast<uint32_t>(source.size()), static_cast<uint32_t>(i), 0});
    }
    const std::string_view all(folded);
    // Folded order; the earlier entry first among sources equal but for case.
    std::sort(sources.begin(), sources.end(), [all](const Source &a, const Source &b) {
        if (a.head != b.head)
            return a.head < b.head;
        if (const int c = all.substr(a.at, a.size).compare(all.substr(b.at, b.size)); c != 0)
            return c < 0;
        return a.index < b.index;
    });

    // The trie one depth at a time: in folded order the sources that share
    // a state are neighbours, so each new state's children come out
    // together, in byte order, right after those of the state before.
    nodes_.reserve(folded.size() + 1);
    bytes_.reserve(folded.size() + 1);
    nodes_.assign(1, Node{});
    bytes_.assign(1, 0);
    // Where each depth's states end; only the shallow ones get tables.
    std::vector<size_t> depth_end{1};
    for (size_t depth = 0; !sources.empty(); ++depth) {
        size_t unfinished = 0;
        uint32_t parent = UINT32_MAX, child = 0;
        unsigned char byte = 0;
        for (size_t i = 0; i < sources.size(); ++i) {
            const Source source = sources[i];
            const auto b = static_cast<unsigned char>(folded[source.at + depth]);
            if (source.state != parent || b != byte) {
                parent = source.state;
                byte = b;
                child = static_cast<uint32_t>(nodes_.size());
                // Children counted in `output` until the fail links need it.
                if (nodes_[parent].output++ == 0)
                    nodes_[parent].first_child = child;
                nodes_.emplace_back();
                bytes_.push_back(b);
            }
            if (source.size > depth + 1) {
                sources[unfinished] = source;
                sources[unfinished++].state = child;
            } else if (nodes_[child].entry < 0) { // sources equal but for case: the earlier entry's
                nodes_[child].entry = static_cast<int32_t>(source.index);
            }
        }
        sources.resize(unfinished);
        depth_end.push_back(nodes_.size());
    }
    // A leaf's children start where the next state's do, so that each
    // state's end is the next one's first_child.
    uint32_t cursor = 1;
    for (Node &n : nodes_) {
        if (n.output == 0)
            n.first_child = cursor;
        cursor = n.first_child + n.output;
        n.output = 0;
    }

    // States at most two bytes deep (a CJK character's first two, or two
    // letters) with many children get tables. A state with k children has k
    // entries below it, so there are few such tables whatever the entries.
    const size_t tabled_end = depth_end[std::min<size_t>(2, depth_end.size() - 1)];
    table_at_.assign(tabled_end, kNoTable);
    size_t tables = 1;
    for (uint32_t u = 1; u < tabled_end; ++u)
        tables += children_end(u) - nodes_[u].first_child >= kTableChildren;
    tables_.reserve(tables * 256);
    // Fail links and tables in state order, which is breadth first: a
    // state's fail state is shallower, so it is complete by the time it is
    // needed.
    for (uint32_t u = 0; u < nodes_.size(); ++u) {
        const Node node = nodes_[u];
        const uint32_t end = children_end(u);
        if (u == 0 || (u < tabled_end && end - node.first_child >= kTableChildren)) {
            const auto at = static_cast<uint32_t>(tables_.size());
            tables_.resize(tables_.size() + 256);
            for (unsigned c = 0; c < 256; ++c)
                tables_[at + c] = u == 0 ? 0 : next(node.fail, static_cast<unsigned char>(c));
            for (uint32_t v = node.first_child; v < end; ++v)
                tables_[at + bytes_[v]] = v;
            table_at_[u] = at;
        }
        for (uint32_t v = node.first_child; v < end; ++v) {
            const uint32_t f = u == 0 ? 0 : next(node.fail, bytes_[v]);
            nodes_[v].fail = f;
            nodes_[v].output = nodes_[f].entry >= 0 ? f : nodes_[f].output;
        }
    }
}

uint32_t TermMatcher::children_end(uint32_t state) const
{
    return state + 1 < nodes_.size() ? nodes_[state + 1].first_child : static_cast<uint32_t>(nodes_.size());
}

uint32_t TermMatcher::next(uint32_t state, unsigned char folded) const
{
    // Ends at the root at the latest, which has a table.
    for (;;) {
        if (state < table_at_.size() && table_at_[state] != kNoTable)
            return tables_[table_at_[state] + folded];
        const uint32_t first = nodes_[state].first_child;
        const unsigned char *begin = bytes_.data() + first;
        const unsigned char *end = bytes_.data() + children_end(state);
        const unsigned char *it = begin;
        if (end - begin <= static_cast<std::ptrdiff_t>(kTableChildren)) {
            while (it != end && *it < folded)
                ++it;
        } else {
            it = std::lower_bound(begin, end, folded);
        }
        if (it != end && *it == folded)
            return first + static_cast<uint32_t>(it - begin);
        state = nodes_[state].fail;
    }
}

std::vector<std::pair<uint32_t, size_t>> TermMatcher::scan(std::string_view text) const
{
    if (nodes_.size() <= 1 || text.empty())
        return {};
    const size_t n = text.size();
    // For each byte the entry (+1) of the longest source that starts there
    // and fits the word rule; 0: none.
    std::vector<uint32_t> longest(n, 0);
    uint32_t state = 0;
    for (size_t i = 0; i < n; ++i) {
        state = next(state, fold(text[i]));
        const Node &here = nodes_[state];
        for (uint32_t o = here.entry >= 0 ? state : here.output; o != 0; o = nodes_[o].output) {
            const auto entry = static_cast<uint32_t>(nodes_[o].entry);
            const std::string &source = entries_[entry].source;
            const size_t start = i + 1 - source.size();
            if (is_ascii_alnum(source.front()) && start > 0 && is_ascii_alnum(text[start - 1]))
                continue;
            if (is_ascii_alnum(source.back()) && i + 1 < n && is_ascii_alnum(text[i + 1]))
                continue;
            uint32_t &best = longest[start];
            if (best == 0 || entries_[best - 1].source.size() < source.size())
                best = entry + 1;
        }
    }

    // (entry, place in the text) of each match the scan keeps.
    std::vector<std::pair<uint32_t, size_t>> kept;
    for (size_t i = 0; i < n;) {
        if (longest[i] == 0) {
            ++i;
            continue;
        }
        kept.emplace_back(longest[i] - 1, i);
        i += entries_[longest[i] - 1].source.size();
    }
    return kept;
}

std::vector<const GlossaryEntry *> TermMatcher::find(std::string_view text) const
{
    std::vector<std::pair<uint32_t, size_t>> kept = scan(text);
    // Each entry once, at its first match, without a pass over all entries.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first == b.first; }),
               kept.end());
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    std::vector<const GlossaryEntry *> out;
    out.reserve(kept.size());
    for (const auto &k : kept)
        out.push_back(&entries_[k.first]);
    return out;
}

std::vector<TermMatcher::Match> TermMatcher::find_all(std::string_view text) const
{
    std::vector<Match> out;
    for (const auto &[entry, offset] : scan(text))
        out.push_back({offset, entries_[entry].source.size(), &entries_[entry]});
    return out;
}

} // namespace ondrel::gw
