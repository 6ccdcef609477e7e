#pragma once
// The settings a user gives: environment variables and the flags of the same
// meaning. One table row per setting drives parsing, the checks of its value
// and --help; every vendor's own rows come from the vendor registry.

#include "config/config.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

struct CommandLine
{
    enum class Action { Run, Check, Help, Version, NewKey, RevokeKey, Error };
    Action action = Action::Run;
    Config config;
    std::string message;      // for Error: what is wrong (never a secret value)
    double time_scale = 1.0;  // already applied to config.timing
    std::string new_key_name; // for NewKey: the user to add to config.client_keys_file
    std::string key_expires;  // for NewKey: YYYY-MM-DD, the key's last day; empty: none
    std::string revoke_key;   // for RevokeKey: the id of the key to remove
};

using EnvLookup = std::function<std::optional<std::string>(const char *name)>;

// Reads the environment first, then lets flags override it. Secrets come only
// from the environment or from key files; a flag carrying a secret is refused.
CommandLine parse_command_line(const std::vector<std::string> &args, const EnvLookup &env);

// The process environment, for parse_command_line.
std::optional<std::string> process_env(const char *name);

// The settings file the user unit reads (~/.config/ondrel/gateway.env): lines
// VARIABLE=value, "#" comments, a value optionally in matching quotes. Null
// when there is no such file; a line it cannot read is skipped.
std::optional<std::map<std::string, std::string>> read_env_file(const std::string &path);
// Where that file is for this user ($XDG_CONFIG_HOME or ~/.config).
std::string user_env_file();

std::string help_text();
std::string version_text();

} // namespace ondrel::gw
