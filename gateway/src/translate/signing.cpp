#include "translate/signing.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <random>

namespace ondrel::gw {

namespace {

std::string digest(std::string_view data, const EVP_MD *md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char *>(out), len);
}

} // namespace

std::string hex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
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

std::string SigningSource::next_salt() const
{
    if (salt)
        return salt();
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

} // namespace ondrel::gw
