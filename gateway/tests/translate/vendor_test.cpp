// The vendor registry: every vendor by its name, and every setting a vendor
// declares reaches parsing, --help and secret masking without a line elsewhere.

#include "config/settings.h"
#include "translate/vendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace ondrel::gw::test {
namespace {

TEST(VendorRegistry, EachVendorIsFoundByItsOwnNameAndHelpListsThemInOrder)
{
    const auto &all = vendors();
    ASSERT_FALSE(all.empty());
    // The chat model is the default, listed first.
    EXPECT_STREQ(all.front()->name, "llm");
    std::string listed;
    for (const Vendor *v : all) {
        SCOPED_TRACE(v->name);
        EXPECT_EQ(find_vendor(v->name), v);
        ASSERT_NE(v->label, nullptr);
        // Names go into ONDREL_TRANSLATOR, which is read in lower case.
        const std::string name = v->name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        listed += (listed.empty()        ? ""
                       : v == all.back() ? " or "
                                         : ", ")
            + name + (v == all.front() ? " (default)" : "");
    }
    std::string help;
    for (char c : help_text())
        help += c == '\n' ? ' ' : c;
    while (help.find("  ") != std::string::npos)
        help.erase(help.find("  "), 1);
    EXPECT_NE(help.find("Translation back-end: " + listed + "; several, comma-separated"), std::string::npos) << help;
    EXPECT_EQ(find_vendor("bing"), nullptr);
    EXPECT_EQ(find_vendor(""), nullptr);
}

TEST(VendorRegistry, EverySettingIsParsedListedAndMasked)
{
    const std::string help = help_text();
    for (const Vendor *v : vendors()) {
        for (const VendorSetting &s : v->settings) {
            SCOPED_TRACE(s.env);
            EXPECT_NE(help.find(std::string("  ") + s.flag), std::string::npos);
            EXPECT_NE(help.find(std::string("env ") + s.env), std::string::npos);
            const std::string value = s.form == SettingForm::Url ? "http://127.0.0.1:9/x"
                                                                 : "value-of-" + std::string(s.env);
            std::map<std::string, std::string> env{{s.env, value}};
            const CommandLine from_env = parse_command_line({"ondrel-gateway"}, [&env](const char *name) {
                const auto it = env.find(name);
                return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
            });
            ASSERT_EQ(from_env.action, CommandLine::Action::Run) << from_env.message;
            EXPECT_EQ(from_env.config.vendor_setting(s.env), value);
            const auto secrets = from_env.config.secrets();
            const bool masked = std::find(secrets.begin(), secrets.end(), value) != secrets.end();
            EXPECT_EQ(masked, s.form == SettingForm::Secret);
            if (s.form == SettingForm::Secret) {
                // Only from the environment or a key file, never a flag's value.
                std::string bare = s.flag;
                bare.resize(bare.size() - std::string("-file").size());
                const CommandLine refused = parse_command_line({"ondrel-gateway", bare + "=" + value},
                                                               [](const char *) { return std::nullopt; });
                EXPECT_EQ(refused.action, CommandLine::Action::Error);
                EXPECT_EQ(refused.message.find(value), std::string::npos) << refused.message;
            }
        }
        // A vendor with a base URL of its own names the setting that holds it.
        if (v->url_setting) {
            const auto url = std::find_if(v->settings.begin(), v->settings.end(),
                                          [v](const VendorSetting &s) { return std::string(s.env) == v->url_setting; });
            ASSERT_NE(url, v->settings.end()) << v->name;
            EXPECT_EQ(url->form, SettingForm::Url) << v->name;
        }
    }
}

} // namespace
} // namespace ondrel::gw::test
