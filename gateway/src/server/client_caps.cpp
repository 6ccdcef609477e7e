#include "server/client_caps.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ondrel::gw {

namespace {

// One node of Forwarded's for= or of X-Forwarded-For as a bare address:
// quotes, "[v6]" brackets and ports taken off.
std::string bare_address(std::string node)
{
    if (node.size() >= 2 && node.front() == '"' && node.back() == '"')
        node = node.substr(1, node.size() - 2);
    if (!node.empty() && node.front() == '[') {
        const size_t close = node.find(']');
        return close == std::string::npos ? std::string() : node.substr(1, close - 1);
    }
    if (std::count(node.begin(), node.end(), ':') == 1) // v4 with a port
        node = node.substr(0, node.find(':'));
    return node;
}

} // namespace

std::optional<std::string> forwarded_client(const char *forwarded, const char *x_forwarded_for,
                                            const std::vector<AddressRange> &trusted)
{
    // X-Forwarded-For first: what nginx (proxy_add_x_forwarded_for) and
    // HAProxy (option forwardfor) add to, while both pass a Forwarded the
    // client wrote on untouched.
    std::vector<std::string> chain;
    if (x_forwarded_for) {
        for (const std::string &node : comma_list(x_forwarded_for))
            chain.push_back(bare_address(node));
    } else if (forwarded) {
        for (const std::string &element : comma_list(forwarded))
            for (size_t at = 0; at < element.size();) {
                size_t semi = element.find(';', at);
                if (semi == std::string::npos)
                    semi = element.size();
                const std::string_view pair = trim_ascii_space(std::string_view(element).substr(at, semi - at));
                if (pair.size() > 4 && starts_with_ci(pair, "for="))
                    chain.push_back(bare_address(std::string(pair.substr(4))));
                at = semi + 1;
            }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        bool is_trusted = false;
        for (const AddressRange &r : trusted)
            is_trusted = is_trusted || r.contains(*it);
        if (!is_trusted)
            // An entry that is no address ("unknown", a hidden name) still
            // names one client; a bounded key keeps the count's map small.
            return it->size() <= 64 ? *it : it->substr(0, 64);
    }
    return std::nullopt;
}

std::string address_text(const sockaddr *addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!addr)
        return {};
    if (addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, text, sizeof text);
    return text;
}

ClientCaps::ClientCaps(unsigned per_client, std::vector<AddressRange> trusted)
    : per_client_(per_client),
      trusted_(std::move(trusted))
{}

bool ClientCaps::is_trusted(const std::string &address) const
{
    for (const AddressRange &r : trusted_)
        if (r.contains(address))
            return true;
    return false;
}

bool ClientCaps::enter(const std::string &key)
{
    if (per_client_ == 0)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned &n = open_[key];
    if (n >= per_client_)
        return false;
    ++n;
    return true;
}

void ClientCaps::leave(const std::string &key)
{
    if (per_client_ == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0)
        open_.erase(it);
}

} // namespace ondrel::gw
