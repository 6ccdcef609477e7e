#pragma once
// The table behind the settings, for config/ alone: one row per setting, read
// by parsing, --help and the documents made from it (the man page's options,
// the example settings file), so a setting and its default are written once.

#include "config/config.h"

#include <functional>
#include <string>
#include <vector>

namespace ondrel::gw {

struct Vendor;

// What a setting's value goes into.
struct Target
{
    Config &config;
    double &time_scale;
};

// Where the example settings file lists a setting, in this order.
enum class Topic { Listening, Chat, Translation, Limits, Glossary, Users, Tests };

struct Setting
{
    std::string flag; // for a secret: the flag naming its key file
    std::string env;
    const char *arg; // nullptr for a secret
    // In --help and, unless `man` says more, the man page. "{default}",
    // "{min}" and "{max}" stand for the fields below.
    std::string help;
    // Takes a value; false with *why set when it is not usable.
    std::function<bool(Target &, const std::string &value, std::string *why)> apply;

    std::string default_value{}; // as a user writes it, from Config{}; empty: none
    std::string min{}, max{};    // a whole number's bounds
    const Vendor *vendor = nullptr;
    // The example settings file: the comment above its line and the value on
    // it (empty: the default).
    Topic topic = Topic::Translation;
    std::string note{};
    std::string example{};
    // The man page's text in roff, where it says more than --help.
    std::string man{};

    Setting &&by_default(std::string value) &&
    {
        default_value = std::move(value);
        return std::move(*this);
    }
    Setting &&listed(Topic where, std::string comment, std::string value = {}) &&
    {
        topic = where;
        note = std::move(comment);
        example = std::move(value);
        return std::move(*this);
    }
    Setting &&in_man(std::string roff) &&
    {
        man = std::move(roff);
        return std::move(*this);
    }
};

// Ordinary settings (the flag takes the value) and secrets (from the
// environment or a key file), each in the order --help lists them.
const std::vector<Setting> &options();
const std::vector<Setting> &secrets();

// `text` with the setting's "{default}", "{min}" and "{max}" filled in.
std::string filled(const std::string &text, const Setting &s);

} // namespace ondrel::gw
