// Tencent Cloud Machine Translation, TextTranslate (version 2018-03-21): a JSON
// POST to "/" signed with TC3-HMAC-SHA256. Errors come back with status 200
// and Response.Error.
#include "engines/engines.h"

#include "json_input.h"
#include "url.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>

namespace ondrel::gw {

using nlohmann::json;

// Chinese is plain "zh" here, without the region suffix Google's code has; other targets become
// "en".
std::string tencent_target(const std::string &target)
{
    return target == "zh-cn" ? "zh" : "en";
}

// Uses UTC whatever the host's time zone, since the signature's date has to agree with its
// timestamp. For example 86399 gives "1970-01-01" and 86400 gives "1970-01-02".
std::string utc_date(int64_t unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

namespace {
// These names must stay in step with the header lines in tc3_canonical_request, in the same order,
// because the list is both hashed there and sent in the Authorization header.
const char kTc3SignedHeaders[] = "content-type;host;x-tc-action";
}

std::string tc3_canonical_request(const Tc3Input &in)
{
    // Only the signed copy of the action is lower-cased; the X-TC-Action header keeps
    // "TextTranslate" as written.
    std::string action = in.action;
    for (char &c : action)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The empty line after "/" is the empty query string. The one after the action closes the
    // header block, whose lines each end in a newline of their own. An extra or missing newline
    // changes the hash and so the signature.
    return "POST\n/\n\ncontent-type:" + in.content_type + "\nhost:" + in.host + "\nx-tc-action:" + action + "\n\n"
        + kTc3SignedHeaders + "\n" + sha256_hex(in.payload);
}

// Hashes the canonical request, signs that hash together with the time and scope, and puts the
// result in the header value. The scope appears both in the signed string and in Credential, so
// both are built from the one variable.
std::string tc3_authorization(const Tc3Input &in)
{
    const std::string signed_headers = kTc3SignedHeaders;
    const std::string canonical = tc3_canonical_request(in);
    const std::string date = utc_date(in.timestamp);
    const std::string scope = date + "/" + in.service + "/tc3_request";
    const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(in.timestamp) + "\n" + scope + "\n"
        + sha256_hex(canonical);
    // Each HMAC result is the raw-byte key of the next: secret, then date, then service, then the
    // fixed "tc3_request". Using hex for an intermediate key would give a different signature;
    // only the last result is turned into hex.
    const std::string k_date = hmac_sha256("TC3" + in.secret_key, date);
    const std::string k_service = hmac_sha256(k_date, in.service);
    const std::string k_signing = hmac_sha256(k_service, "tc3_request");
    return "TC3-HMAC-SHA256 Credential=" + in.secret_id + "/" + scope + ", SignedHeaders=" + signed_headers
        + ", Signature=" + hex(hmac_sha256(k_signing, to_sign));
}

namespace {

bool tencent_rate_or_quota(const std::string &code)
{
    // The match is anchored at the start, so "LimitExceeded" does not cover "RequestLimitExceeded"
    // and both are listed. Sub-codes such as "LimitExceeded.X" match too, while the two
    // FailedOperation codes must match in full.
    auto starts = [&code](const char *p) { return code.rfind(p, 0) == 0; };
    return starts("RequestLimitExceeded") || starts("LimitExceeded") || code == "FailedOperation.NoFreeAmount"
        || code == "FailedOperation.ServiceIsolate";
}

// The Host header as curl sends it for the base URL.
std::string host_header(const Url &u)
{
    // The port is left out only when it is the scheme's own or 0: https on 443 gives the bare
    // host, https on 8443 gives host:8443, and http on 443 keeps its port.
    const bool default_port = (u.scheme == "https" && u.port == 443) || (u.scheme == "http" && u.port == 80)
        || u.port == 0;
    return bracket_host(u.host) + (default_port ? "" : ":" + std::to_string(u.port));
}

class TencentTranslator : public Translator
{
public:
    TencentTranslator(EngineSetup setup, std::string id, std::string key, std::string region)
        : s_(std::move(setup)),
          id_(std::move(id)),
          key_(std::move(key)),
          region_(std::move(region))
    {}

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override
    {
        const std::string lang = tencent_target(target);
        // The limit counts characters, not bytes, so 2000 Chinese characters still fit in one part
        // although they take 6000 bytes. The callback captures this, so the translator must
        // outlive the calls.
        return translate_in_parts(
            split_text(content, kTencentMaxChars, LengthUnit::Chars),
            [this, lang](const std::string &part, CallObserver o) { return one(part, lang, std::move(o)); },
            std::move(observer));
    }

    ProbeResult probe(const Log &log, Clock::time_point) override
    {
        log.line("Tencent TMT at " + s_.upstream->base().str() + " region " + region_
                 + " (secret set; checked on first use)");
        return ProbeResult::Unchecked; // a real request costs quota: the first use tells
    }

private:
    // Builds and signs one request. Everything the signature covers is kept in one Tc3Input, and
    // the headers and body are filled from it, so what is signed and what is sent cannot drift
    // apart.
    std::shared_ptr<CallHandle> one(const std::string &part, const std::string &lang, CallObserver o)
    {
        Tc3Input in;
        in.secret_id = id_;
        in.secret_key = key_;
        in.service = "tmt";
        in.host = host_header(s_.upstream->base());
        in.action = "TextTranslate";
        in.content_type = "application/json; charset=utf-8";
        // Invalid UTF-8 in the part is replaced, where the default error handler would throw. The
        // text is serialized once, and the same string is hashed and posted, because a second dump
        // with other settings could break the signature.
        in.payload = json{{"SourceText", part}, {"Source", "auto"}, {"Target", lang}, {"ProjectId", 0}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
        // The clock is read once per part: the signed string, the scope's date and X-TC-Timestamp
        // must all come from the same second, even around midnight UTC.
        in.timestamp = s_.signing.now();
        std::vector<std::string> headers{
            "Content-Type: " + in.content_type, "Host: " + in.host,
            "Accept: application/json",         "Authorization: " + tc3_authorization(in),
            "X-TC-Action: " + in.action,        "X-TC-Timestamp: " + std::to_string(in.timestamp),
            "X-TC-Version: 2018-03-21",         "X-TC-Region: " + region_};
        auto secrets = s_.secrets;
        return engine_post(s_.upstream, "/", std::move(headers), in.payload, s_.timing, s_.secrets, std::move(o),
                           [secrets](const UpstreamResult &r) {
                               // The HTTP status is not looked at here: read_errors is left false,
                               // so replies outside 2xx are mapped before this reader, and the
                               // vendor's own errors are found in the body.
                               const json j = parse_json(r.body);
                               if (!j.is_object() || !j.contains("Response") || !j["Response"].is_object())
                                   return BackendResult::failure(502, "upstream reply lacks Response");
                               const json &resp = j["Response"];
                               // Error is tested before TargetText, so an error reply is reported
                               // with its code and not as a missing field.
                               if (resp.contains("Error") && resp["Error"].is_object()) {
                                   const std::string code = resp["Error"].value("Code", "?");
                                   const std::string msg = resp["Error"].value("Message", "");
                                   // The vendor's message is free text, so it goes through
                                   // engine_reason to be shortened and have secrets masked before
                                   // it can reach the app.
                                   std::string reason = engine_reason(
                                       "Tencent error " + code + (msg.empty() ? "" : ": " + msg), secrets);
                                   // InternalError and its sub-codes are the service's own failure.
                                   if (code.rfind("InternalError", 0) == 0)
                                       return BackendResult::server_failure(502, std::move(reason));
                                   // For example "RequestLimitExceeded" and
                                   // "FailedOperation.NoFreeAmount" give 429, and a code outside
                                   // the list, such as "InvalidParameter", gives 502.
                                   return BackendResult::failure(tencent_rate_or_quota(code) ? 429 : 502,
                                                                 std::move(reason));
                               }
                               if (!resp.contains("TargetText") || !resp["TargetText"].is_string())
                                   return BackendResult::failure(502, "upstream reply lacks Response.TargetText");
                               BackendResult out;
                               out.text = resp["TargetText"].get<std::string>();
                               return out;
                           });
    }

    EngineSetup s_;
    std::string id_;
    std::string key_;
    std::string region_;
};

} // namespace

std::unique_ptr<Translator> make_tencent_translator(EngineSetup setup, std::string secret_id, std::string secret_key,
                                                    std::string region)
{
    return std::make_unique<TencentTranslator>(std::move(setup), std::move(secret_id), std::move(secret_key),
                                               std::move(region));
}

} // namespace ondrel::gw
