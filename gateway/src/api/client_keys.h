#pragma once
// The users allowed in, from the keys file: one line per user, "NAME
// sha256:HEX", HEX being the SHA-256 of the user's token. Tokens are 256
// random bits, so a fast hash is as safe as a slow one (nothing to guess) and
// costs microseconds per request; the file holds nothing that lets anyone in.

#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

class ClientKeys
{
public:
    // The file's users, or nullopt with *why naming the file, line and fault.
    static std::optional<ClientKeys> read(const std::string &path, std::string *why);
    // Same, from the file's text (`path` only names it in *why).
    static std::optional<ClientKeys> parse(const std::string &text, const std::string &path, std::string *why);

    // The user whose token this is, or nullopt. Every user's hash is compared
    // in full, so the time taken tells nothing about which one came close.
    std::optional<std::string> user_for(const std::string &token) const;

    // Names in the file's order (the metrics' label values).
    std::vector<std::string> names() const;
    size_t size() const { return users_.size(); }
    // What the operator should hear about the file itself (its permissions);
    // empty when nothing.
    const std::string &warning() const { return warning_; }

private:
    struct User
    {
        std::string name;
        std::string hash; // 32 raw bytes
    };
    std::vector<User> users_;
    std::string warning_;
};

// A user name as the file takes it: 1 to 64 of A-Z a-z 0-9 . _ -, starting
// with a letter or digit ("-" stands for the shared token in logs and metrics).
bool valid_user_name(const std::string &name);

// Makes a new random token for `name`, appends the user's line to the file
// (created, readable by its owner only, when missing) and returns the token;
// nullopt with *why when the name is taken or not valid, the file is
// malformed, or it cannot be written.
std::optional<std::string> add_client_key(const std::string &path, const std::string &name, std::string *why);

} // namespace ondrel::gw
