// The `tesmar` command-line host: it loads the commands this package provides and hands the
// command line to the framework's dispatch.
#include <vector>

#include "tesmar/cli/cli.hpp"
#include "tesmar/log/commands/logs/logs.hpp"

int main(int argc, char** argv) {
    tesmar::log::commands::logs::load();
    const std::vector<tesmar::cli::CommandInfo> commands = {
        tesmar::cli::command<tesmar::log::commands::logs::LogsCommand>(),
    };
    return tesmar::cli::run_cli(argc, argv, commands);
}
