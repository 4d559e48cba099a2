// Settings the viewer shares with the job runner: the names of the files a job leaves in its
// archive, the roots below which archives and run directories are searched, and the logging
// configuration of the logs command.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tesmar::log::commands::settings {

// The parsed-result cache: the result tree as JSON, in an archive's working directory.
inline constexpr std::string_view CACHED_RESULT_FILE = "parsed_results.json";

// The job's health record, written by the job runner into the archive's root.
inline constexpr std::string_view TESMAR_HEALTH_FILE = "health.json";

// Root of the shared per-user archive tree (searched below "users/<login>/archive|runinfo"):
// $TESMAR_VENV_PATH when set and not empty, else $VIRTUAL_ENV (the framework's environment),
// else "/opt/tesmar". Read at every call, so a test can point it at a directory of its own.
std::filesystem::path VENV_PATH();

// Root of the user's own archive tree (searched below "archive|runinfo"):
// $TESMAR_USER_ARCHIVES_DIRECTORY when set and not empty, else "$HOME/.tesmar", else
// ".tesmar" when HOME is unset. Read at every call, like VENV_PATH.
std::filesystem::path USER_ARCHIVES_DIRECTORY();

// Logging configuration of the logs command, in dictionary-configuration form. Its logger
// "tesmar.log.commands" takes INFO and above and does not propagate, so the logs command adds
// its own console handler and the viewer's debug lines stay quiet unless asked for.
const nlohmann::ordered_json& LOGGING();

}  // namespace tesmar::log::commands::settings
