// ondrel-gateway-docs: writes the documents made from the settings table into
// the source tree (write), or says which of them is not what the table makes
// (check, a test); either way it names a default the user guide states wrongly.
// Not installed.

#include "config/docs.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

namespace {

using namespace ondrel::gw;

bool read(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    *out = buf.str();
    return true;
}

size_t first_different_line(const std::string &a, const std::string &b)
{
    size_t line = 1;
    for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
        line += a[i] == '\n';
    return line;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "write" && mode != "check") {
        std::cerr << "usage: ondrel-gateway-docs write|check SOURCE_DIR\n";
        return 2;
    }
    const std::string top = argv[2];
    const std::string man_page = "data/man/ondrel-gateway.1.in";
    const std::string example = "data/gateway.env.example";

    std::string man_now, example_now, why;
    if (!read(top + "/" + man_page, &man_now) || !read(top + "/" + example, &example_now)) {
        std::cerr << "cannot read " << man_page << " and " << example << " under " << top << "\n";
        return 2;
    }
    std::string man_made = man_now;
    if (!replace_regions(man_made, man_regions(), &why)) {
        std::cerr << man_page << ": " << why << "\n";
        return 2;
    }
    int status = 0;
    for (const auto &[name, now, made] :
         {std::tuple<std::string, const std::string &, std::string>{man_page, man_now, man_made},
          {example, example_now, env_example()}}) {
        if (now == made)
            continue;
        if (mode == "check") {
            std::cerr << name << " is not what the settings table makes (line " << first_different_line(now, made)
                      << " differs); regenerate it with: " << ONDREL_REGENERATE_DOCS << "\n";
            status = 1;
            continue;
        }
        std::ofstream out(top + "/" + name, std::ios::binary | std::ios::trunc);
        if (!(out << made) || !out.flush()) {
            std::cerr << "cannot write " << top << "/" << name << "\n";
            return 2;
        }
        std::cout << "wrote " << name << "\n";
    }
    // The user guide is written by hand, but its defaults are the gateway's.
    const std::string guide = "gateway/README.md";
    std::string guide_text;
    if (!read(top + "/" + guide, &guide_text)) {
        std::cerr << "cannot read " << guide << " under " << top << "\n";
        return 2;
    }
    for (const std::string &mismatch : readme_default_mismatches(guide_text)) {
        std::cerr << guide << ": " << mismatch << "\n";
        status = 1;
    }
    return status;
}
