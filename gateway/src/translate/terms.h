#pragma once
// Names and terms kept one way across the pieces of a long text: the chat
// model is asked once for the renderings of the text's names and terms, and
// every piece is told those that occur in it, with the glossary's entries
// winning over the model's proposals.

#include "glossary/glossary.h"

#include <string>
#include <vector>

namespace ondrel::gw {

// The system message of a translation; `terms` (may be empty) are the
// renderings the text must use. target is "zh-cn" or "en".
std::string translation_instruction(const std::string &target, const std::vector<const GlossaryEntry *> &terms = {});

// The system message asking for a text's names and terms as one JSON object.
std::string terms_instruction(const std::string &target);

// Most proposals taken from one answer, and the longest term or rendering.
inline constexpr size_t kMaxProposedTerms = 200;
inline constexpr size_t kMaxTermBytes = 200;

// The model's answer to terms_instruction() read as {"term": "rendering"}:
// only terms that occur in `content`, with a rendering that is plain text.
// Anything else in the answer (a code fence, a sentence around the object)
// is ignored; an answer without such an object gives none.
std::vector<GlossaryEntry> read_proposed_terms(const std::string &answer, const std::string &content);

// The glossary's entries that occur in content, then the proposals whose
// term the glossary does not already render: one list for every piece.
std::vector<GlossaryEntry> combine_terms(const TermMatcher *glossary, const std::string &content,
                                         std::vector<GlossaryEntry> proposed);

// A short digest of the terms a call carried: part of its cache key.
std::string terms_digest(const std::vector<const GlossaryEntry *> &terms);

} // namespace ondrel::gw
