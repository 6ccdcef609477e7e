#pragma once
// The documents made from the settings table, so that a setting, a vendor or
// a default is written in one place: the man page's lists of settings (regions
// of data/man/ondrel-gateway.1.in) and data/gateway.env.example, whole. Both are
// checked in; ondrel-gateway-docs writes them and a test sees they are current.

#include <string>
#include <utility>
#include <vector>

namespace ondrel::gw {

// The man page's generated regions by name, in roff: "vendors" (the hosted
// vendors in a sentence), "options" and "secrets" (their .TP rows).
std::vector<std::pair<std::string, std::string>> man_regions();

// The example settings file: every variable, commented out, with its default
// or an example, grouped by topic and vendor.
std::string env_example();

// The user guide's settings table (gateway/README.md) explains more than the
// table's rows and is written by hand; what it must not do is state another
// default. One line per row whose Default cell opens with a value in backticks
// other than the default the gateway ships: "ONDREL_X: README says A, the
// gateway's default is B".
std::vector<std::string> readme_default_mismatches(const std::string &readme);

// `text` with the lines between `.\" BEGIN GENERATED NAME` and
// `.\" END GENERATED NAME` replaced by each region's text. False with *why
// set when a region's markers are not there once each, in order.
bool replace_regions(std::string &text, const std::vector<std::pair<std::string, std::string>> &regions,
                     std::string *why);

} // namespace ondrel::gw
