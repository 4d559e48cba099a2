/*
 * Checks the commands' settings: the two file names are bare relative names that differ from each
 * other, the venv and user archive roots are read from the environment with fallbacks, and the
 * logging configuration carries a logger for the commands.
 */
#include "tesmar/log/commands/settings.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace settings = tesmar::log::commands::settings;

TEST(Settings, FileNamesAreRelativeNames) {
    for (std::string_view name : {settings::CACHED_RESULT_FILE, settings::TESMAR_HEALTH_FILE}) {
        std::filesystem::path p(name);
        EXPECT_TRUE(p.is_relative()) << name;
        // A filename() equal to the whole path means there is no directory part, so the name can
        // be joined under any root.
        EXPECT_EQ(p.filename(), p) << name;
    }
    EXPECT_NE(settings::CACHED_RESULT_FILE, settings::TESMAR_HEALTH_FILE);
}

TEST(Settings, RootsFollowTheEnvironment) {
    ::setenv("TESMAR_VENV_PATH", "/tmp/venv-root", 1);
    ::setenv("TESMAR_USER_ARCHIVES_DIRECTORY", "/tmp/user-root", 1);
    EXPECT_EQ(settings::VENV_PATH(), "/tmp/venv-root");
    EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/tmp/user-root");

    ::unsetenv("TESMAR_VENV_PATH");
    ::unsetenv("TESMAR_USER_ARCHIVES_DIRECTORY");
    ::setenv("VIRTUAL_ENV", "/tmp/some-venv", 1);
    ::setenv("HOME", "/tmp/home-x", 1);
    // With the override variables unset, VIRTUAL_ENV gives the venv root and HOME plus .tesmar
    // gives the user root; once VIRTUAL_ENV is also unset, the fixed default is returned.
    EXPECT_EQ(settings::VENV_PATH(), "/tmp/some-venv");
    EXPECT_EQ(settings::USER_ARCHIVES_DIRECTORY(), "/tmp/home-x/.tesmar");
    ::unsetenv("VIRTUAL_ENV");
    EXPECT_EQ(settings::VENV_PATH(), "/opt/tesmar");
}

TEST(Settings, LoggingConfiguresTheCommandsLogger) {
    const auto& config = settings::LOGGING();
    ASSERT_TRUE(config.contains("loggers"));
    ASSERT_TRUE(config.at("loggers").contains("tesmar.log.commands"));
    EXPECT_TRUE(config.at("loggers").at("tesmar.log.commands").is_object());
    EXPECT_EQ(config.at("version"), 1);
}

}  // namespace
