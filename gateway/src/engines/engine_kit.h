#pragma once
// What the dedicated translation engines share: hashing for request
// signatures, form bodies, splitting a text that is over an engine's
// per-request limit, and running the parts one after another.

#include "backends.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::gw {

// Lower-case hex of a digest.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256 bytes (used as the next key when keys are chained).
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);

// application/x-www-form-urlencoded, in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields);

// Unicode code points in UTF-8 text (what vendors mean by "characters").
size_t utf8_chars(std::string_view text);

// Salt and clock for signed requests; tests fix them, empty members mean real ones.
struct SigningSource
{
    std::function<std::string()> salt;     // a fresh random token per request
    std::function<int64_t()> unix_seconds; // current time
    std::string next_salt() const;
    int64_t now() const;
};

// One piece of an over-long text and the exact white space that followed it.
struct TextPart
{
    std::string text;
    std::string gap;
};

enum class LengthUnit { Bytes, Chars };

// Splits text into parts of at most `limit` units: at paragraph breaks where
// possible, else after a sentence end, else at a character boundary. Joining
// each part's text and gap gives the input back.
std::vector<TextPart> split_text(std::string_view text, size_t limit, LengthUnit unit);

// One request for one part: reports its translated text (or failure) once.
using PartCall = std::function<std::shared_ptr<CallHandle>(const std::string &part, CallObserver observer)>;

// Translates the parts one after another and joins the results with the
// original gaps; the first failure ends the call with that failure.
std::shared_ptr<CallHandle> translate_in_parts(std::vector<TextPart> parts, PartCall call, CallObserver observer);

// One POST to a dedicated engine within the engine deadline; transport
// failures and non-2xx replies are mapped as for every back-end unless
// `read_errors` is set, in which case `read` gets every reply that arrived
// (vendors whose error bodies carry the meaning, not the status).
std::shared_ptr<CallHandle> engine_post(const std::shared_ptr<Upstream> &up, const std::string &path,
                                        std::vector<std::string> headers, std::string body, const Timing &timing,
                                        const std::vector<std::string> &secrets, CallObserver observer,
                                        std::function<BackendResult(const UpstreamResult &)> read,
                                        bool read_errors = false);

// An engine's error reason fit for the app: one short line, secrets masked.
std::string engine_reason(std::string_view text, const std::vector<std::string> &secrets);

} // namespace ondrel::gw
