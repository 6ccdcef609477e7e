/*
 * Reads the keys file into a table of token hashes, looks tokens up in it, and adds or removes
 * lines of the file. parse() does the checking for read() and for both changes, so a malformed
 * file is refused before any line of it is changed. add_client_key() and revoke_client_key() lock
 * the file through open_locked(), parse its text, then append a line in place or rename a new file
 * over the old one; read() takes no lock. Dates are held as day numbers, and hashes both raw, for
 * comparing tokens, and in hex, for ids.
 */
#include "api/client_keys.h"

#include "common/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace ondrel::gw {

namespace {

constexpr const char *kHashPrefix = "sha256:";

// Returns the 32 raw bytes. They may include zero bytes, so the string is built with its length.
std::string sha256_raw(const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char *>(out), size);
}

std::string to_hex(const std::string &raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a negative char would shift to a negative index into digits.
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes exactly 64 digits in either case, the hex of 32 bytes; any other length or character gives
// nullopt.
std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "a7" gives 10 * 16 + 7 = 167.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Splits a line at runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Blanks at the end of the line leave an empty run, which is not a field.
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// How many leading characters two strings share.
size_t common_prefix(const std::string &a, const std::string &b)
{
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// The shortest id given out or accepted. parse() makes an id longer only where two hashes share
// this many digits or more.
constexpr size_t kIdDigits = 8;
constexpr int64_t kDayMs = 86400 * 1000LL;
constexpr std::string_view kExpires = "expires=";

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
    // 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division rounds toward zero, so a negative year is shifted first: -1 gives -400 /
    // 400 = -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    // The offset is what has been read so far, so the descriptor's own position is neither used
    // nor moved.
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Opens the keys file for a change and locks it against every other change.
// The lock belongs to the file, not its name: after waiting for it, the name
// must still lead to the same file, since a revoke may have put a new one in
// its place meanwhile (a key appended to the old one would be lost).
int open_locked(const std::string &path, bool create, std::string *why)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // O_APPEND puts a new line at the file's end whatever the position. O_NONBLOCK keeps
        // open() from waiting on a special file, which the S_ISREG check below then turns away.
        // The mode 0600 matters only when the file is created here.
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
        if (fd < 0) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            return -1;
        }
        int locked = 0;
        // A signal can interrupt the wait for the lock; only that failure is tried again.
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        struct stat held
        {};
        struct stat named
        {};
        if (locked != 0 || ::fstat(fd, &held) != 0) {
            *why = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            *why = "cannot open " + path + ": not a regular file";
            return -1;
        }
        // Device and inode together identify a file. On a mismatch, or when the name is gone,
        // closing the descriptor drops the lock and the next round opens the name again.
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        ::close(fd);
    }
    *why = "cannot lock " + path + ": it keeps being replaced";
    return -1;
}

// The directory a path is in, for syncing a rename.
std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash at position 0 is the root itself, where substr() would give an empty name: "/keys"
    // gives "/", "etc/keys" gives "etc".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// No blank, '#' or newline gets through, so a name written by add_client_key() reads back as one
// field and its line is not taken for a comment.
bool valid_user_name(const std::string &name)
{
    // The cast is needed because isalnum() is undefined for negative values other than EOF, which
    // a plain char above 127 can become.
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

std::optional<int64_t> parse_utc_date(std::string_view text)
{
    // The length is tested first, so the fixed positions used below are all in range.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    auto number = [text](size_t at, size_t digits) {
        unsigned n = 0;
        for (size_t i = at; i < at + digits; ++i)
            n = n * 10 + static_cast<unsigned>(text[i] - '0');
        return n;
    };
    const unsigned y = number(0, 4), m = number(5, 2), d = number(8, 2);
    // The month must be checked before m - 1 indexes the table below.
    if (y < 1970 || m < 1 || m > 12 || d < 1)
        return std::nullopt;
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // 2000 is a leap year and 2100 is not, so 2100-02-29 is refused: 29 > 28 + 0.
    if (d > days[m - 1] + (m == 2 && leap ? 1 : 0))
        return std::nullopt;
    return days_from_civil(y, m, d);
}

std::string date_text(int64_t day)
{
    // H. Hinnant's civil_from_days.
    const int64_t z = day + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Day 0 has era 4 and doe 135080, which give yoe 369, doy 306, mp 10 and d 1: January 1 of the
    // March-based year 1969, so 1970-01-01.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 to 9 are March to December, 10 and 11 are January and
    // February, for which the next line adds a year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return out;
}

int64_t utc_day(std::chrono::system_clock::time_point t)
{
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Rounds down before 1970 too: -1 ms gives -((1 + 86399999) / 86400000) = -1, the day before,
    // where plain division would give 0.
    return ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
}

bool ClientKey::expired(std::chrono::system_clock::time_point now) const
{
    // Through its last day: the key works until that UTC day ends.
    return last_day && utc_day(now) > *last_day;
}

// Stops at the first bad line and returns no keys at all, so a file is never half loaded. A text
// with only blank lines and comments is valid and gives an empty table.
std::optional<ClientKeys> ClientKeys::parse(const std::string &text, const std::string &path, std::string *why)
{
    ClientKeys keys;
    // Seen names and hashes, so a file of 100,000 keys reads in one pass.
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> hashes; // -> the name that has it
    std::istringstream in(text);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and comments are skipped, because revoke_client_key() uses
        // this number to find the key's line in the text.
        ++number;
        const std::string_view trimmed = trim_ascii_space(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        // Never quote the line: a token pasted in by mistake would reach the log.
        const std::string where = path + " line " + std::to_string(number) + ": ";
        const auto parts = fields(trimmed);
        bool well_formed = parts.size() >= 2;
        // Each field after the hash must start with expires=, so more than three fields can only
        // mean that it was repeated; the check further down relies on this.
        for (size_t i = 2; i < parts.size(); ++i)
            well_formed = well_formed && parts[i].rfind(kExpires, 0) == 0;
        if (!well_formed) {
            *why = where
                + "expected a user name and sha256:HEX, separated by a space, then optionally "
                  "expires=YYYY-MM-DD";
            return std::nullopt;
        }
        const std::string name(parts[0]);
        if (!valid_user_name(name)) {
            *why = where + "a user name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
            return std::nullopt;
        }
        const std::string_view hash = parts[1];
        const std::optional<std::string> raw = hash.rfind(kHashPrefix, 0) == 0
            ? from_hex(hash.substr(std::strlen(kHashPrefix)))
            : std::nullopt;
        if (!raw) {
            *why = where + "the hash of user " + name + " must be sha256: and 64 hex digits";
            return std::nullopt;
        }
        std::optional<int64_t> last_day;
        if (parts.size() > 3) {
            *why = where + "expires= appears twice";
            return std::nullopt;
        }
        if (parts.size() == 3) {
            last_day = parse_utc_date(parts[2].substr(kExpires.size()));
            if (!last_day) {
                *why = where + "the expiry of user " + name + "'s key must be a date, expires=YYYY-MM-DD";
                return std::nullopt;
            }
        }
        // Compares decoded bytes, so the same hash written in capitals is still a duplicate. This
        // is what lets find() match one entry at most.
        if (const auto same = hashes.find(*raw); same != hashes.end()) {
            *why = where
                + (same->second == name ? "user " + name + " has the same token twice"
                                        : "user " + name + " has the same token as user " + same->second);
            return std::nullopt;
        }
        // insert() reports true only for a name not seen before, so a user with two keys counts
        // once.
        if (names.insert(name).second)
            ++keys.users_;
        hashes.emplace(*raw, name);
        // The id stays empty for now: its length depends on keys still to be read.
        keys.entries_.push_back({ClientKey{name, std::string(), last_day}, *raw, to_hex(*raw), number});
    }
    // Each id is as long as it must be to tell its key from the others: keys
    // next to each other in hash order share the longest prefixes.
    std::vector<size_t> order(keys.entries_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&keys](size_t a, size_t b) { return keys.entries_[a].hex < keys.entries_[b].hex; });
    for (size_t i = 0; i < order.size(); ++i) {
        Entry &e = keys.entries_[order[i]];
        size_t shared = 0;
        if (i > 0)
            shared = std::max(shared, common_prefix(e.hex, keys.entries_[order[i - 1]].hex));
        if (i + 1 < order.size())
            shared = std::max(shared, common_prefix(e.hex, keys.entries_[order[i + 1]].hex));
        // One digit past the longest shared prefix, but at least 8: 3 shared digits give 8, 9
        // shared give 10. No two hashes are equal here, so at most 63 digits are shared and the id
        // fits in the 64.
        e.key.id = e.hex.substr(0, std::max(kIdDigits, shared + 1));
    }
    return keys;
}

std::optional<ClientKeys> ClientKeys::read(const std::string &path, std::string *why)
{
    // Without blocking: a FIFO would hold the reading thread (the one that
    // also takes SIGTERM) until someone writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st
    {};
    // Asked of the open descriptor, so the answer is about the very file that is read next, even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "cannot read " + path + ": not a regular file";
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    // Kept before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    if (n < 0) {
        *why = "cannot read " + path + ": " + std::strerror(error);
        return std::nullopt;
    }
    // A loose mode adds a warning but does not refuse the keys: 0640 passes without one, 0644 and
    // 0660 do not.
    auto keys = parse(text, path, why);
    // Anyone who can write it can let themselves in; as sshd does, say so.
    if (keys && (st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)))
        keys->warning_ = path + " can be read or written by other users (mode " + std::to_string((st.st_mode >> 6) & 7)
            + std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + "): chmod 600 it";
    return keys;
}

std::optional<ClientKey> ClientKeys::find(const std::string &token) const
{
    if (token.empty())
        return std::nullopt;
    const std::string hash = sha256_raw(token);
    const Entry *found = nullptr;
    // There is no break after a match, so the number of comparisons depends only on how many keys
    // the file has.
    for (const Entry &e : entries_)
        if (constant_time_equal(e.hash, hash))
            found = &e;
    if (!found)
        return std::nullopt;
    return found->key;
}

std::vector<std::string> ClientKeys::names() const
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const Entry &e : entries_)
        if (seen.insert(e.key.user).second)
            out.push_back(e.key.user);
    return out;
}

std::vector<ClientKey> ClientKeys::keys() const
{
    std::vector<ClientKey> out;
    for (const Entry &e : entries_)
        out.push_back(e.key);
    return out;
}

std::vector<std::pair<ClientKey, size_t>> ClientKeys::with_id(std::string_view id) const
{
    std::vector<std::pair<ClientKey, size_t>> out;
    // Without this an empty id would match every key.
    if (id.size() < kIdDigits)
        return out;
    // Compared with the whole hash, not with key.id, so an id longer than the one now shown still
    // finds its key, and digits shared by two keys return both.
    for (const Entry &e : entries_)
        if (std::string_view(e.hex).substr(0, id.size()) == id)
            out.emplace_back(e.key, e.line);
    return out;
}

std::optional<NewClientKey> add_client_key(const std::string &path, const std::string &name, std::string *why,
                                           std::optional<int64_t> last_day)
{
    if (!valid_user_name(name)) {
        *why = "a user name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
        return std::nullopt;
    }
    const int fd = open_locked(path, true, why);
    if (fd < 0)
        return std::nullopt;
    // Closing the descriptor also drops the lock. Callers build the message first, so its errno
    // text is from the call that failed, not from close().
    auto fail = [fd, why](std::string message) -> std::optional<NewClientKey> {
        ::close(fd);
        *why = std::move(message);
        return std::nullopt;
    };
    const std::string text = read_all(fd);
    const auto keys = ClientKeys::parse(text, path, why);
    if (!keys)
        return fail(*why + " (the file is left as it is)");
    std::unordered_set<std::string> taken; // the first digits of every id
    // Starts at 1 for the key about to be added.
    size_t user_keys = 1;
    for (const ClientKey &k : keys->keys()) {
        taken.insert(k.id.substr(0, kIdDigits));
        user_keys += k.user == name;
    }

    // A new key's id is its first 8 digits, told from every other key's, so
    // no id in the file changes when it is added.
    NewClientKey added;
    std::string hex;
    // hex is empty on the first pass, which forces one draw. A draw whose first 8 digits are taken
    // is thrown away, and after 100 draws the check below gives up.
    for (int attempt = 0; attempt < 100 && (hex.empty() || taken.count(hex.substr(0, kIdDigits))); ++attempt) {
        unsigned char random[32];
        if (RAND_bytes(random, sizeof random) != 1)
            return fail("no random bytes from the system");
        added.token = to_hex(std::string(reinterpret_cast<const char *>(random), sizeof random));
        // The hash covers the token's 64 hex digits, not the 32 random bytes, because find()
        // hashes the token text as it receives it.
        hex = to_hex(sha256_raw(added.token));
    }
    if (taken.count(hex.substr(0, kIdDigits)))
        return fail("no key with an id of its own found (" + std::to_string(taken.size()) + " keys in " + path + ")");
    added.id = hex.substr(0, kIdDigits);
    added.user_keys = user_keys;
    std::string line = name + " " + kHashPrefix + hex + (last_day ? " expires=" + date_text(*last_day) : "") + "\n";
    // If the last line has no newline, the new key would otherwise run on from it and make the
    // file malformed.
    if (!text.empty() && text.back() != '\n')
        line.insert(0, "\n");
    // The token is handed out only after its line is written in full and synced; a short write
    // counts as a failure.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
        return fail("cannot write " + path + ": " + std::strerror(errno));
    ::close(fd);
    return added;
}

std::optional<RevokedClientKey> revoke_client_key(const std::string &path, const std::string &id, std::string *why)
{
    // Entry::hex is lowercase, so an id typed in capitals has to be folded before it can match.
    const std::string wanted = ascii_lower(id);
    if (wanted.size() < kIdDigits || wanted.size() > 64
        || wanted.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *why = "a key id is 8 or more hex digits, as --new-key prints it";
        return std::nullopt;
    }
    // The file is not created here: when it is missing, the open error is reported.
    const int fd = open_locked(path, false, why);
    if (fd < 0)
        return std::nullopt;
    auto fail = [fd, why](std::string message) -> std::optional<RevokedClientKey> {
        ::close(fd);
        *why = std::move(message) + " (the file is left as it is)";
        return std::nullopt;
    };
    const std::string text = read_all(fd);
    const auto keys = ClientKeys::parse(text, path, why);
    if (!keys)
        return fail(*why);
    const auto matches = keys->with_id(wanted);
    if (matches.empty())
        return fail("no key " + wanted + " in " + path);
    // Nothing is removed when the choice is unclear. The message lists the complete ids, which
    // differ from one another, so that one can be picked.
    if (matches.size() > 1) {
        std::string ids;
        for (const auto &m : matches)
            ids += (ids.empty() ? "" : ", ") + m.first.id;
        return fail("the ids of " + std::to_string(matches.size()) + " keys start with " + wanted + " (" + ids
                    + "): give a whole id");
    }
    RevokedClientKey revoked{matches[0].first.user, matches[0].first.id, 0};
    // Ids are unique within the file, so excluding the revoked id leaves out just that key.
    for (const ClientKey &k : keys->keys())
        revoked.user_keys_left += k.user == revoked.user && k.id != revoked.id;

    // The key's line out, every other byte as it was.
    size_t begin = 0;
    for (size_t n = 1; n < matches[0].second; ++n)
        begin = text.find('\n', begin) + 1;
    const size_t newline = text.find('\n', begin);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    const std::string kept = text.substr(0, begin) + text.substr(end);

    // A new file in the old one's place, so a gateway reading it on SIGHUP
    // meanwhile reads one whole file or the other. It keeps the old one's
    // owner and mode: written by root for a gateway that runs as its own user,
    // it must still be that user's to read.
    struct stat old
    {};
    if (::fstat(fd, &old) != 0)
        return fail("cannot read " + path + ": " + std::strerror(errno));
    // Made next to the keys file because rename() cannot cross filesystems. mkostemp() replaces
    // the X's in place, so temp holds the real name afterwards.
    std::string temp = path + ".XXXXXX";
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0)
        return fail("cannot write next to " + path + ": " + std::strerror(errno));
    auto discard = [&](const std::string &what) {
        // Built before close() and unlink(), which may change errno.
        const std::string reason = what + ": " + std::strerror(errno);
        ::close(out);
        ::unlink(temp.c_str());
        return fail(reason);
    };
    // The owner is set before the mode, since changing the owner can clear set-id bits. Both are
    // in place before any key is written.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(out, old.st_uid, old.st_gid) != 0)
        return discard("cannot give the new " + path + " its owner");
    if (::fchmod(out, old.st_mode & 07777) != 0)
        return discard("cannot give the new " + path + " its mode");
    // Synced before the rename, so that after a crash the name does not lead to a new file whose
    // contents never reached the disk.
    if (::write(out, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size()) || ::fsync(out) != 0)
        return discard("cannot write " + temp);
    // Some filesystems report a write error only at close(). From here on out is closed, so
    // discard(), which closes it again, must not be used.
    if (::close(out) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write " + temp + ": " + std::strerror(errno));
    }
    // The lock on the old file is still held. A change waiting for it gets it after the close
    // below, sees in open_locked() that the name now leads to another inode, and opens the new
    // file.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        return fail("cannot replace " + path + ": " + reason);
    }
    // The rename itself lasts only once the directory is on disk.
    if (const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::close(fd);
    return revoked;
}

} // namespace ondrel::gw
