#pragma once
// The users allowed in, from the keys file: one line per key, "NAME
// sha256:HEX [expires=YYYY-MM-DD]", HEX being the SHA-256 of the token. A user
// may hold several keys, so a new one can be handed out before the old one is
// revoked. Tokens are 256 random bits, so a fast hash is as safe as a slow one
// (nothing to guess) and costs microseconds per request; the file holds
// nothing that lets anyone in.
//
// A key is named by its id: the first 8 hex digits of its hash (more when
// another key of the file starts the same way), so the log and /metrics can
// tell keys apart without holding anything secret, and a file written before
// ids existed has them already.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::gw {

// One key of the file, as requests and the operator see it.
struct ClientKey
{
    std::string user;
    std::string id;
    // The last UTC day it works (days since 1970-01-01); nullopt: no end.
    std::optional<int64_t> last_day;

    bool expired(std::chrono::system_clock::time_point now) const;
};

class ClientKeys
{
public:
    // The file's keys, or nullopt with *why naming the file, line and fault.
    static std::optional<ClientKeys> read(const std::string &path, std::string *why);
    // Same, from the file's text (`path` only names it in *why).
    static std::optional<ClientKeys> parse(const std::string &text, const std::string &path, std::string *why);

    // The key this token is, expired or not, or nullopt. Every key's hash is
    // compared in full, so the time taken tells nothing about which one came close.
    std::optional<ClientKey> find(const std::string &token) const;

    // Users in the file's order, each once (the metrics' label values).
    std::vector<std::string> names() const;
    // Every key in the file's order.
    std::vector<ClientKey> keys() const;
    // How many users (not keys).
    size_t size() const { return users_; }
    // The keys whose id is `id` or starts with it, with their lines in the file.
    std::vector<std::pair<ClientKey, size_t>> with_id(std::string_view id) const;
    // What the operator should hear about the file itself (its permissions);
    // empty when nothing.
    const std::string &warning() const { return warning_; }

private:
    struct Entry
    {
        ClientKey key;
        std::string hash; // 32 raw bytes
        std::string hex;  // the same in lowercase hex
        size_t line = 0;  // 1-based, in the file
    };
    std::vector<Entry> entries_;
    size_t users_ = 0;
    std::string warning_;
};

// A user name as the file takes it: 1 to 64 of A-Z a-z 0-9 . _ -, starting
// with a letter or digit ("-" stands for the shared token in logs and metrics).
bool valid_user_name(const std::string &name);

// "2026-06-30" as days since 1970-01-01, or nullopt when it is not such a
// date (four-digit year from 1970, a day the month has).
std::optional<int64_t> parse_utc_date(std::string_view text);
// The other way: days since 1970-01-01 as "2026-06-30".
std::string date_text(int64_t day);
// The UTC day `t` falls in, as days since 1970-01-01.
int64_t utc_day(std::chrono::system_clock::time_point t);

struct NewClientKey
{
    std::string token; // shown once, never stored
    std::string id;
    size_t user_keys = 0; // the user's keys now, this one included
};

// Makes a new random token for `name`, appends its line to the file (created,
// readable by its owner only, when missing) and returns it; the user's other
// keys stay. last_day: the last UTC day it works (nullopt: no end). nullopt
// with *why when the name is not valid, the file is malformed, or it cannot
// be written.
std::optional<NewClientKey> add_client_key(const std::string &path, const std::string &name, std::string *why,
                                           std::optional<int64_t> last_day = std::nullopt);

struct RevokedClientKey
{
    std::string user;
    std::string id;
    size_t user_keys_left = 0;
};

// Removes the key with this id (or the only key whose id starts with it) from
// the file; every other line stays as it was. The new file replaces the old
// one whole, with its owner and mode, so a reader sees one or the other.
// nullopt with *why, the file unchanged, when no key or several have that id,
// the file is malformed, or it cannot be written.
std::optional<RevokedClientKey> revoke_client_key(const std::string &path, const std::string &id, std::string *why);

} // namespace ondrel::gw
