// A back-end's error reply read for its reason, secrets masked.

#include "transport/failure.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(BackendMessage, ReadsTheCommonErrorShapes)
{
    const struct
    {
        std::string body, content_type, expected;
    } cases[] = {
        {R"({"error":{"message":"bad model","type":"invalid_request_error"}})", "application/json", "bad model"},
        {R"({"error":"server busy"})", "application/json", "server busy"},
        {R"({"message":"Quota Exceeded"})", "application/json", "Quota Exceeded"},
        {R"({"detail":"Not Found"})", "application/json", "Not Found"},
        {R"({"object":"error"})", "application/json", ""},
        {"<!DOCTYPE html><html>...</html>", "text/html", "non-JSON reply"},
        {"  <html>", "application/octet-stream", "non-JSON reply"},
        {"upstream connect error", "text/plain", "upstream connect error"},
        {"", "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(backend_message(c.body, c.content_type, {}), c.expected) << c.body;
    EXPECT_EQ(backend_message(R"({"error":"key sk-1 is wrong"})", "application/json", {"sk-1"}), "key *** is wrong");
}

} // namespace
} // namespace ondrel::gw::test
