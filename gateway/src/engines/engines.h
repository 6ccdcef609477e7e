#pragma once
// Hosted machine-translation engines, one file each. Every engine splits a
// text that is over its per-request limit and joins the parts in order, maps
// its vendor's error replies to the gateway's codes (429 for rate limits and
// used-up quota, 502 for the rest), and never puts a key into a reason.

#include "engines/engine_kit.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ondrel::gw {

struct EngineSetup
{
    std::shared_ptr<Upstream> upstream;
    std::vector<std::string> secrets;
    Timing timing;
    SigningSource signing;
};

// Where each engine lives unless ONDREL_<ENGINE>_URL says otherwise (the part
// before the vendor's documented path).
inline const char kGoogleDefaultUrl[] = "https://translation.googleapis.com";
inline const char kAzureDefaultUrl[] = "https://api.cognitive.microsofttranslator.com";
inline const char kBaiduDefaultUrl[] = "https://fanyi-api.baidu.com";
inline const char kTencentDefaultUrl[] = "https://tmt.tencentcloudapi.com";
inline const char kTencentDefaultRegion[] = "ap-beijing";
inline const char kYoudaoDefaultUrl[] = "https://openapi.youdao.com";

// Per-request limits, from each vendor's reference.
inline constexpr size_t kGoogleMaxChars = 5000;
inline constexpr size_t kAzureMaxChars = 10000;
inline constexpr size_t kBaiduMaxBytes = 6000;
inline constexpr size_t kTencentMaxChars = 2000;
inline constexpr size_t kYoudaoMaxChars = 5000;

std::unique_ptr<Translator> make_google_translator(EngineSetup setup, std::string api_key);
std::unique_ptr<Translator> make_azure_translator(EngineSetup setup, std::string key, std::string region);
std::unique_ptr<Translator> make_baidu_translator(EngineSetup setup, std::string appid, std::string secret);
std::unique_ptr<Translator> make_tencent_translator(EngineSetup setup, std::string secret_id, std::string secret_key,
                                                    std::string region);
std::unique_ptr<Translator> make_youdao_translator(EngineSetup setup, std::string app_key, std::string app_secret);

// Language codes for the app's "zh-cn" / "en".
std::string google_target(const std::string &target);
std::string azure_target(const std::string &target);
std::string baidu_target(const std::string &target);
std::string tencent_target(const std::string &target);
std::string youdao_target(const std::string &target);

// Signatures, exposed so tests can hold them to the vendors' worked examples.
std::string baidu_sign(const std::string &appid, const std::string &q, const std::string &salt,
                       const std::string &secret);
// q itself up to 20 characters, else its first 10, its length and its last 10.
std::string youdao_input(const std::string &q);
std::string youdao_sign(const std::string &app_key, const std::string &q, const std::string &salt,
                        const std::string &curtime, const std::string &app_secret);

struct Tc3Input
{
    std::string secret_id, secret_key;
    std::string service;      // "tmt"
    std::string host;         // as sent in the Host header
    std::string action;       // "TextTranslate"
    std::string content_type; // as sent
    std::string payload;      // the request body
    int64_t timestamp = 0;
};
// "2019-02-25" for the UTC day of a Unix time.
std::string utc_date(int64_t unix_seconds);
// The canonical request a TC3-HMAC-SHA256 signature covers: POST to "/",
// signed headers content-type;host;x-tc-action, the payload's SHA-256.
std::string tc3_canonical_request(const Tc3Input &in);
// The Authorization header value of that signed POST.
std::string tc3_authorization(const Tc3Input &in);

} // namespace ondrel::gw
