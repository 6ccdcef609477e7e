#include "api/client_keys.h"

#include "common/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace ondrel::gw {

namespace {

constexpr const char *kHashPrefix = "sha256:";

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

std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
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
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

} // namespace

bool valid_user_name(const std::string &name)
{
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

std::optional<ClientKeys> ClientKeys::parse(const std::string &text, const std::string &path, std::string *why)
{
    ClientKeys keys;
    // Seen names and hashes, so a file of 100,000 users reads in one pass.
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> hashes; // -> the name that has it
    std::istringstream in(text);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string_view trimmed = trim_ascii_space(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        // Never quote the line: a token pasted in by mistake would reach the log.
        const std::string where = path + " line " + std::to_string(number) + ": ";
        const auto parts = fields(trimmed);
        if (parts.size() != 2) {
            *why = where + "expected a user name and sha256:HEX, separated by a space";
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
        if (names.count(name)) {
            *why = where + "user " + name + " appears twice";
            return std::nullopt;
        }
        if (const auto same = hashes.find(*raw); same != hashes.end()) {
            *why = where + "user " + name + " has the same token as user " + same->second;
            return std::nullopt;
        }
        names.insert(name);
        hashes.emplace(*raw, name);
        keys.users_.push_back({name, *raw});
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
    const int error = errno;
    ::close(fd);
    if (n < 0) {
        *why = "cannot read " + path + ": " + std::strerror(error);
        return std::nullopt;
    }
    auto keys = parse(text, path, why);
    // Anyone who can write it can let themselves in; as sshd does, say so.
    if (keys && (st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)))
        keys->warning_ = path + " can be read or written by other users (mode " + std::to_string((st.st_mode >> 6) & 7)
            + std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + "): chmod 600 it";
    return keys;
}

std::optional<std::string> ClientKeys::user_for(const std::string &token) const
{
    if (token.empty())
        return std::nullopt;
    const std::string hash = sha256_raw(token);
    const User *found = nullptr;
    for (const User &u : users_)
        if (constant_time_equal(u.hash, hash))
            found = &u;
    if (!found)
        return std::nullopt;
    return found->name;
}

std::vector<std::string> ClientKeys::names() const
{
    std::vector<std::string> out;
    for (const User &u : users_)
        out.push_back(u.name);
    return out;
}

std::optional<std::string> add_client_key(const std::string &path, const std::string &name, std::string *why)
{
    if (!valid_user_name(name)) {
        *why = "a user name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Two runs at once must not both add the same name.
    ::flock(fd, LOCK_EX);
    auto fail = [fd, why](std::string message) -> std::optional<std::string> {
        ::close(fd);
        *why = std::move(message);
        return std::nullopt;
    };
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    const auto keys = ClientKeys::parse(text, path, why);
    if (!keys)
        return fail(*why + " (the file is left as it is)");
    for (const std::string &existing : keys->names())
        if (existing == name)
            return fail("user " + name + " is in " + path + " already; remove the line to give them a new token");

    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1)
        return fail("no random bytes from the system");
    const std::string token = to_hex(std::string(reinterpret_cast<const char *>(random), sizeof random));
    std::string line = name + " " + kHashPrefix + to_hex(sha256_raw(token)) + "\n";
    if (!text.empty() && text.back() != '\n')
        line.insert(0, "\n");
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
        return fail("cannot write " + path + ": " + std::strerror(errno));
    ::close(fd);
    return token;
}

} // namespace ondrel::gw
