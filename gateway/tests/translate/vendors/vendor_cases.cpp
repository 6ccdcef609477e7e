/*
 * Holds the table of vendor test cases and the helpers that check requests with their own hashing
 * and form decoding. Each static VendorCaseEntry stores a factory before the tests run;
 * hosted_vendors() calls the factories and sorts the results into registry order, and
 * hosted_vendor() picks one from that list. A test passes the case to vendor_config(), starts a
 * gateway with the result and sends text through translate().
 */
#include "vendor_cases.h"

#include "translate/vendor.h"

#include <gtest/gtest.h>

#include <thread>

namespace ondrel::gw::test {

using namespace std::chrono_literals;

namespace {

std::vector<std::function<VendorCase()>> &entries()
{
    // A function-local static is built on first use, so entries in other source files can register
    // during static initialisation, whatever order those files are initialised in.
    static std::vector<std::function<VendorCase()>> all;
    return all;
}

} // namespace

VendorCaseEntry::VendorCaseEntry(std::function<VendorCase()> make)
{
    entries().push_back(std::move(make));
}

std::vector<VendorCase> hosted_vendors()
{
    std::vector<VendorCase> made;
    for (const auto &make : entries())
        made.push_back(make());
    std::vector<VendorCase> out;
    // The registry drives the outer loop, so the order of registration has no effect, and a case
    // whose name the registry lacks is left out.
    for (const Vendor *v : vendors())
        for (const VendorCase &c : made)
            if (c.name == std::string(v->name))
                out.push_back(c);
    return out;
}

VendorCase hosted_vendor(const std::string &name)
{
    for (VendorCase &c : hosted_vendors())
        if (c.name == name)
            return c;
    // ADD_FAILURE does not end the test, so a case must still be returned; this needs at least one
    // in the list.
    ADD_FAILURE() << "no test case for the vendor " << name;
    return hosted_vendors().front();
}

std::string to_hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

std::string vendor_digest(const std::string &data, const EVP_MD *md, bool raw)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    // The raw form is built with its length because digest bytes may include zeros.
    return raw ? std::string(reinterpret_cast<char *>(out), n) : to_hex(out, n);
}

std::string vendor_hmac(const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, sizeof out, &n);
    return std::string(reinterpret_cast<char *>(out), n);
}

std::map<std::string, std::string> form(const std::string &body)
{
    auto decode = [](const std::string &s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // Splitting comes before decoding, so an encoded & or = stays inside its value. "a=1&b" gives
    // a="1" and b="", and a repeated name keeps its last value.
    while (pos <= body.size()) {
        const size_t amp = std::min(body.find('&', pos), body.size());
        const std::string pair = body.substr(pos, amp - pos);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return out;
}

Config vendor_config(const VendorCase &e, const FakeUpstream &fake)
{
    Config c = test_config();
    // Salt and time are fixed so a test can compute the expected signature itself.
    c.signing_salt = [] { return std::string(kSalt); };
    c.signing_time = [] { return kNow; };
    e.configure(c, fake.url());
    return c;
}

json translate(RunningGateway &gw, const std::string &content, const std::string &target)
{
    const auto r = gw.post_json("/gcloud/translate", {{"content", content}, {"target", target}});
    // -1 marks a call that got no HTTP reply at all.
    return r ? reply_json(r) : json{{"code", -1}};
}

bool wait_until(const std::function<bool()> &ok, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero bound.
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace ondrel::gw::test
