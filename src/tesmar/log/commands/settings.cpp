/*
 * Resolves the viewer's archive roots from the environment at each call and holds the logs
 * command's logging configuration. Each root tries its variables in turn and falls back to a fixed
 * path.
 */
#include "tesmar/log/commands/settings.hpp"

#include <cstdlib>
#include <string>

namespace tesmar::log::commands::settings {

namespace {

// A variable set to the empty text counts as unset, so TESMAR_VENV_PATH="" falls through to
// VIRTUAL_ENV.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

std::filesystem::path VENV_PATH() {
    if (const char* v = env("TESMAR_VENV_PATH")) return v;
    if (const char* v = env("VIRTUAL_ENV")) return v;
    return "/opt/tesmar";
}

std::filesystem::path USER_ARCHIVES_DIRECTORY() {
    if (const char* v = env("TESMAR_USER_ARCHIVES_DIRECTORY")) return v;
    if (const char* home = env("HOME")) return std::filesystem::path(home) / ".tesmar";
    return ".tesmar";
}

const nlohmann::ordered_json& LOGGING() {
    static const nlohmann::ordered_json config = {
        {"version", 1},
        {"disable_existing_loggers", false},
        {"loggers",
         {
             {"tesmar.log.commands", {{"level", "INFO"}, {"propagate", false}}},
         }},
    };
    return config;
}

}  // namespace tesmar::log::commands::settings
