#pragma once
// The start-up line: where the gateway listens and what it talks to, no secrets.

#include "config/config.h"

#include <string>

namespace ondrel::gw {

std::string startup_summary(const Config &config, int port);

} // namespace ondrel::gw
