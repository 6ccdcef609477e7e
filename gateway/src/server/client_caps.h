#pragma once
// How many connections (or, through a trusted proxy, requests at once) one
// client address may hold. Behind a load balancer every connection comes from
// the balancer's address, so a per-address cap on connections would cap the
// whole service: connections from a trusted proxy are not counted, and the
// requests they carry are counted by the client address the proxy reports
// (X-Forwarded-For, or Forwarded without it) instead.

#include "transport/address_range.h"

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// The client a trusted proxy reports: walking from the right (the entry the
// nearest proxy added) past addresses that are themselves trusted, the first
// that is not. X-Forwarded-For when there is one, else Forwarded; each with
// all its lines joined in order. nullopt when the one read names no client.
std::optional<std::string> forwarded_client(const char *forwarded, const char *x_forwarded_for,
                                            const std::vector<AddressRange> &trusted);

// A peer's address as text ("127.0.0.1", "::1"); empty when unknown.
std::string address_text(const sockaddr *addr);

class ClientCaps
{
public:
    // per_client 0: no cap.
    ClientCaps(unsigned per_client, std::vector<AddressRange> trusted);

    bool is_trusted(const std::string &address) const;
    bool proxied() const { return !trusted_.empty(); }
    const std::vector<AddressRange> &trusted() const { return trusted_; }

    // Counts a key (an address) in; false when it is over the cap, and then
    // it is not counted. Every true is matched by one leave().
    bool enter(const std::string &key);
    void leave(const std::string &key);

private:
    unsigned per_client_;
    std::vector<AddressRange> trusted_;
    std::mutex mutex_;
    std::map<std::string, unsigned> open_;
};

} // namespace ondrel::gw
