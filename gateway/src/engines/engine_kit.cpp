/*
 * Shared machinery for translation engines: hashing and encoding for signed requests, splitting
 * long text, and running the resulting calls. An engine passes split_text's parts to
 * translate_in_parts, which makes one call per part in order and glues the replies together with
 * the whitespace kept between parts. Each such call can go through engine_post, which sets the
 * time limits and turns an upstream reply into a BackendResult. The first failed part ends the
 * run, and attempts from all finished parts are reported together.
 */
#include "engines/engine_kit.h"

#include "step_call.h"

#include "text.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <random>

namespace ondrel::gw {

namespace {

// Returns raw bytes, which may include zeros, hence the explicit length. A failed digest gives an
// empty string, and so an empty hex string from the callers.
std::string digest(std::string_view data, const EVP_MD *md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char *>(out), len);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes in the UTF-8 sequence that starts with `lead` (1 for stray bytes, so
// malformed input still advances).
size_t seq_len(unsigned char lead)
{
    // Bytes from 0xF8 up miss this range and end as 1 in the next test, as does a stray
    // continuation byte such as 0xA0 at the last return.
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Byte length of a sentence end (". " style ASCII or a full-width mark)
// that ends at `end` (exclusive), or 0.
size_t sentence_end_before(std::string_view text, size_t end)
{
    // An ASCII mark counts only with whitespace after it, so "3.14" is not cut at its point.
    // Full-width marks need no space after them.
    if (end >= 1) {
        const char c = text[end - 1];
        if ((c == '.' || c == '!' || c == '?' || c == ';') && end < text.size() && is_space(text[end]))
            return 1;
    }
    static const std::string_view kMarks[] = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                              "\xEF\xBC\x9B"}; // 。！？；
    for (std::string_view m : kMarks)
        if (end >= m.size() && text.substr(end - m.size(), m.size()) == m)
            return m.size();
    return 0;
}

} // namespace

std::string hex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte of 0x80 or more cannot give a negative index into kDigits.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string md5_hex(std::string_view data)
{
    return hex(digest(data, EVP_md5()));
}

std::string sha256_hex(std::string_view data)
{
    return hex(digest(data, EVP_sha256()));
}

// Returns the raw 32 bytes, not hex; empty when the computation fails.
std::string hmac_sha256(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, sizeof out, &len))
        return {};
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Works byte by byte and writes a space as %20, not "+": the field q with value "a b" becomes
    // q=a%20b. Fields keep the order given.
    auto encode = [](const std::string &s, std::string &out) {
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
                || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
            }
        }
    };
    std::string out;
    for (const auto &[name, value] : fields) {
        if (!out.empty())
            out += '&';
        encode(name, out);
        out += '=';
        encode(value, out);
    }
    return out;
}

size_t utf8_chars(std::string_view text)
{
    size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte, so "a。" is 4 bytes but 2 characters.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string SigningSource::next_salt() const
{
    if (salt)
        return salt();
    // One generator serves all threads, so drawing from it needs the lock. The arithmetic gives
    // 1000000000 to 9999999999, which is ten digits every time.
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::to_string(rng() % 9000000000ULL + 1000000000ULL);
}

int64_t SigningSource::now() const
{
    if (unix_seconds)
        return unix_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Joining each part's text and gap in order gives back the input exactly; nothing is dropped.
// Empty text gives no parts. With a limit of 5 characters, "ab\ncdefg" becomes "ab" with gap "\n",
// then "cdefg".
std::vector<TextPart> split_text(std::string_view text, size_t limit, LengthUnit unit)
{
    std::vector<TextPart> parts;
    if (limit == 0)
        limit = 1;
    size_t pos = 0;
    while (pos < text.size()) {
        // The longest window from pos within the limit, ending on a character boundary.
        size_t end = pos, used = 0;
        while (end < text.size()) {
            const size_t len = std::min(seq_len(static_cast<unsigned char>(text[end])), text.size() - end);
            const size_t cost = unit == LengthUnit::Bytes ? len : 1;
            if (used + cost > limit)
                break;
            used += cost;
            end += len;
        }
        if (end == text.size()) {
            parts.push_back({std::string(text.substr(pos)), {}});
            break;
        }
        // Happens only with a byte limit, for example 2 against a three-byte character. That part
        // exceeds the limit, but without it pos would not move and the loop would not end.
        if (end == pos) // a character wider than the limit: send it alone
            end = pos + std::min(seq_len(static_cast<unsigned char>(text[pos])), text.size() - pos);

        size_t cut = std::string::npos, resume = end;
        // A paragraph break inside the window, the last one.
        for (size_t nl = text.rfind('\n', end - 1); nl != std::string_view::npos && nl >= pos && nl<end; nl = nl> 0
                 ? text.rfind('\n', nl - 1)
                 : std::string_view::npos) {
            // The cut goes before the whitespace around the newline, which then belongs to the
            // gap. If only whitespace lies between pos and the newline, the part would be blank,
            // so an earlier newline is tried.
            size_t start = nl;
            while (start > pos && is_space(text[start - 1]))
                --start;
            if (start > pos) {
                cut = start;
                break;
            }
            if (nl == 0)
                break;
        }
        // Else the last sentence end inside the window.
        if (cut == std::string::npos) {
            // Searches backwards to keep the part long: "Hi. Bye now" with a limit of 5 has the
            // window "Hi. B" and is cut after "Hi.".
            for (size_t i = end; i > pos; --i) {
                if (sentence_end_before(text, i)) {
                    cut = i;
                    break;
                }
            }
        }
        if (cut == std::string::npos)
            cut = end;
        resume = cut;
        // Whitespace is moved to the gap only for a cut before the window's end; otherwise the
        // next part starts right at the cut.
        while (cut != end && resume < text.size() && is_space(text[resume]))
            ++resume;
        parts.push_back({std::string(text.substr(pos, cut - pos)), std::string(text.substr(cut, resume - cut))});
        pos = resume;
    }
    return parts;
}

namespace {

// Runs the parts one at a time: finished() starts the next part, so at most one is in flight and
// joined_ grows in text order.
class PartsRun : public StepCall, public std::enable_shared_from_this<PartsRun>
{
public:
    PartsRun(std::vector<TextPart> parts, PartCall call, CallObserver observer)
        : parts_(std::move(parts)),
          call_(std::move(call)),
          observer_(std::move(observer))
    {}

    void start(size_t i)
    {
        CallObserver o;
        o.progress = observer_.progress;
        // The callback's shared pointer keeps the run alive until the part is done. It also means
        // start() may be called only once a shared_ptr owns the object, so not from the
        // constructor.
        o.done = [self = shared_from_this(), i](BackendResult r) { self->finished(i, std::move(r)); };
        started(i, call_(parts_[i].text, std::move(o)));
    }

private:
    void finished(size_t i, BackendResult r)
    {
        upstream_.insert(upstream_.end(), r.upstream.begin(), r.upstream.end());
        // Called for failed parts too, before any result is passed on.
        const bool cancelled = step_done(i);
        if (r.code != 200) {
            // Replaces the failing part's own attempts with those of the whole run so far.
            r.upstream = upstream_;
            observer_.done(std::move(r));
            return;
        }
        joined_ += r.text + parts_[i].gap;
        if (i + 1 == parts_.size()) {
            BackendResult out;
            out.text = std::move(joined_);
            out.upstream = upstream_;
            // The last part is tested before cancellation, so a translation that is already
            // complete is delivered, and a cancel matters only while parts remain.
            observer_.done(std::move(out));
        } else if (cancelled) {
            observer_.done(BackendResult::failure(499, "call cancelled", upstream_));
        } else {
            start(i + 1);
        }
    }

    std::vector<TextPart> parts_;
    PartCall call_;
    CallObserver observer_;
    std::string joined_;
    std::vector<int> upstream_;
};

} // namespace

std::shared_ptr<CallHandle> translate_in_parts(std::vector<TextPart> parts, PartCall call, CallObserver observer)
{
    // Empty text still makes one call, with an empty part; start(0) would otherwise index an empty
    // vector.
    if (parts.empty())
        parts.push_back({});
    auto run = std::make_shared<PartsRun>(std::move(parts), std::move(call), std::move(observer));
    run->start(0);
    return run;
}

std::shared_ptr<CallHandle> engine_post(const std::shared_ptr<Upstream> &up, const std::string &path,
                                        std::vector<std::string> headers, std::string body, const Timing &timing,
                                        const std::vector<std::string> &secrets, CallObserver observer,
                                        std::function<BackendResult(const UpstreamResult &)> read, bool read_errors)
{
    CallLimits limits;
    limits.idle = timing.engine_deadline;
    // Counted from this call, so in a text of several parts each part gets the full
    // engine_deadline, not a share of it.
    limits.deadline = Clock::now() + timing.engine_deadline;
    UpstreamHandlers h;
    h.on_progress = observer.progress;
    h.on_done = [up, secrets, read = std::move(read), read_errors, done = std::move(observer.done)](UpstreamResult r) {
        BackendResult out;
        // With read_errors, a reply that arrived goes straight to read whatever its status, so
        // read must check the status itself. Otherwise read runs only when map_upstream_failure
        // returns false.
        const bool arrived = r.failure == Failure::None;
        if ((arrived && read_errors) || !map_upstream_failure(r, *up, secrets, &out))
            out = read(r);
        // Set after read, so whatever list read put there is overwritten.
        out.upstream = r.attempts;
        done(std::move(out));
    };
    return up->post(path, std::move(headers), std::move(body), limits, std::move(h));
}

std::string engine_reason(std::string_view text, const std::vector<std::string> &secrets)
{
    // Secrets are redacted before the text is reshaped, because a changed secret might no longer
    // match.
    return one_line(redact(std::string(text), secrets), 200);
}

} // namespace ondrel::gw
