#pragma once
// ondrel-gateway --check: every configured back-end asked once, one line per
// back-end saying what works or what to change.

#include "config/config.h"

#include <ostream>

namespace ondrel::gw {

// Prints the lines to `out`; returns the exit status: 0 when every configured
// back-end works, 1 otherwise. Never prints a secret.
int run_check(const Config &config, std::ostream &out);

} // namespace ondrel::gw
