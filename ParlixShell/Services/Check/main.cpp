// parlix-strings-check <strings.json> <pending-strings.json>: the build's check of the interface
// string tables (see StringTableCheck). Prints every problem and exits 1 when there is one.
#include "ParlixShell/Services/Check/StringTableCheck.hpp"
#include "platform/core/Files.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: parlix-strings-check <strings.json> <pending-strings.json>\n", stderr);
        return 2;
    }
    try {
        auto problems =
            parlix::StringTableCheck::problems(platform::files::readText(argv[1]), platform::files::readText(argv[2]));
        for (const auto& problem : problems)
            std::fprintf(stderr, "string table: %s\n", problem.c_str());
        return problems.empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "string table: %s\n", error.what());
        return 1;
    }
}
