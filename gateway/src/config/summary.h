#pragma once
// The start-up line: where the gateway listens and what it talks to, no secrets.

#include "config/config.h"

#include <string>

namespace ondrel::gw {

std::string startup_summary(const Config &config, int port);
// Which of the configured vendors apply a glossary: ", applied by llm; not
// applied by baidu (no glossary per request there)".
std::string glossary_reach(const Config &config);

} // namespace ondrel::gw
