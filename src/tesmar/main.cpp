// The `tesmar` command-line host. It loads the commands this package provides.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* USAGE =
    "usage: tesmar <command> [options]\n"
    "\n"
    "Tesmar test-automation framework, logging package.\n"
    "\n"
    "commands:\n"
    "  logs      view the logs and results of test jobs\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
        std::fputs(USAGE, stdout);
        return argc < 2 ? 2 : 0;
    }
    std::fprintf(stderr, "tesmar: unknown command '%s'\n\n%s", argv[1], USAGE);
    return 2;
}
