#pragma once
// The hosted vendors' cases for the tests every hosted vendor must pass
// (hosted_test.cpp): each vendor's own test file adds its case, written from
// that vendor's published reference, independently of the gateway's code:
// how it is configured, its success reply, what a request must carry for the
// real service to accept it, and its documented error replies.

#include "support/fake_upstream.h"

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ondrel::gw::test {

// ------------------------------------------------------------ vendor side

std::string to_hex(const unsigned char *p, size_t n);
std::string vendor_digest(const std::string &data, const EVP_MD *md, bool raw = false);
std::string vendor_hmac(const std::string &key, const std::string &data);
// application/x-www-form-urlencoded as a server decodes it.
std::map<std::string, std::string> form(const std::string &body);

// ------------------------------------------------------------ the table

constexpr char kSalt[] = "1435660288";
constexpr int64_t kNow = 1551113065;

struct ErrorCase
{
    const char *name;
    Canned reply;
    int code;
    std::string msg_contains;
    bool vendors_own_failure = false; // no answer to the text: a chain goes on
};

struct VendorCase
{
    const char *name;
    std::function<void(Config &, const std::string &url)> configure;
    std::function<Canned(const std::string &text)> ok;                          // the vendor's success reply
    std::function<std::string(const Recorded &)> sent_text;                     // the text a request carried
    std::function<void(const Recorded &, const std::string &app_target)> check; // what the vendor verifies
    std::vector<ErrorCase> errors;
    size_t limit;
    std::vector<std::string> secrets;
};

// Adds a vendor's case; one static of this type in the vendor's test file.
struct VendorCaseEntry
{
    explicit VendorCaseEntry(std::function<VendorCase()> make);
};

// Every vendor's case, in the order of the gateway's registry.
std::vector<VendorCase> hosted_vendors();
// One of them by name (a failed test when there is none).
VendorCase hosted_vendor(const std::string &name);

Config vendor_config(const VendorCase &e, const FakeUpstream &fake);
json translate(RunningGateway &gw, const std::string &content, const std::string &target = "zh-cn");
// Polls `ok` until it holds or `bound` passes; the bound only ends a failing test.
bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds bound);

} // namespace ondrel::gw::test
