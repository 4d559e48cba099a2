/*
 * Tests dictConfig, which builds formatters, handlers and loggers from a Python-style logging
 * configuration given as ordered JSON. Handler classes and streams are named as Python names them,
 * levels come as names or numbers, and disable_existing_loggers and the root section are honoured.
 * Bad configurations throw ValueError with Python's messages and leave existing loggers untouched.
 * Loggers are process-wide and found by name, so each test uses its own names and puts back what
 * it changes on root.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"
#include "platform/logging/logging.hpp"
#include "support/temp.hpp"

namespace lg = platform::logging;
namespace io = platform::io;
using json = nlohmann::ordered_json;

namespace {

TEST(DictConfig, BuildsFormattersHandlersAndLoggers) {
    auto out = std::make_shared<io::StringStream>("<captured stdout>");
    io::set_stdout(out);
    // This logger is created before configuration, so it counts as existing. Because it sits under
    // a configured name, it is re-enabled and its level reset to NOTSET instead of being disabled.
    lg::Logger& before_child = lg::getLogger("cfg.app.child");
    before_child.setLevel(lg::ERROR);
    lg::Logger& unrelated = lg::getLogger("cfg.unrelated");
    lg::dictConfig(json::parse(R"({
        "version": 1,
        "formatters": {"short": {"format": "%(levelname)s %(name)s: %(message)s"}},
        "handlers": {
            "console": {"class": "logging.StreamHandler", "stream": "ext://sys.stdout",
                        "formatter": "short", "level": "INFO"}
        },
        "loggers": {"cfg.app": {"level": "DEBUG", "handlers": ["console"], "propagate": false}}
    })"));
    io::set_stdout(nullptr);
    lg::Logger& app = lg::getLogger("cfg.app");
    EXPECT_EQ(app.level(), lg::DEBUG);
    EXPECT_FALSE(app.propagate);
    ASSERT_EQ(app.handlers().size(), 1u);
    EXPECT_EQ(app.handlers()[0]->name(), "console");
    EXPECT_EQ(app.handlers()[0]->level(), lg::INFO);
    // An existing descendant of a configured logger passes its records up again.
    EXPECT_EQ(before_child.level(), lg::NOTSET);
    EXPECT_FALSE(before_child.disabled);
    EXPECT_TRUE(unrelated.disabled) << "disable_existing_loggers defaults to true";

    // The logger's DEBUG lets this record through, but the handler's INFO drops it. The child's
    // INFO record reaches the same handler by propagation.
    app.debug("below the handler's level");
    before_child.info("from the child");
    EXPECT_EQ(out->str(), "INFO cfg.app.child: from the child\n");

    unrelated.disabled = false;
    // A second call with disabling off leaves unrelated alone. An empty handlers list clears the
    // handlers, while an unnamed level is left as it was.
    lg::dictConfig(json::parse(R"({"version": 1, "disable_existing_loggers": false,
        "loggers": {"cfg.app": {"handlers": []}}})"));
    EXPECT_FALSE(unrelated.disabled);
    EXPECT_TRUE(app.handlers().empty());
    EXPECT_EQ(app.level(), lg::DEBUG) << "a level not named stays";
}

TEST(DictConfig, RootAndFileHandler) {
    const testsupport::TempDir dir("tesmar-cfg");
    const std::string file = dir.file("root.log");
    lg::Logger& root = lg::getLogger("");
    const auto saved_level = root.level();
    // Root's level and handlers are saved here and restored before any check on the file, so later
    // tests see root as it was.
    const auto saved_handlers = root.handlers();
    json cfg = {{"version", 1},
                {"disable_existing_loggers", false},
                {"handlers", {{"file", {{"class", "logging.FileHandler"}, {"filename", file}, {"mode", "w"}}}}},
                {"root", {{"level", 15}, {"handlers", {"file"}}}}};
    lg::dictConfig(cfg);
    EXPECT_EQ(root.level(), 15);
    lg::getLogger("cfg.rootchild").warning("to the file");
    auto h = root.handlers();
    ASSERT_EQ(h.size(), 1u);
    h[0]->close();
    for (auto& x : root.handlers()) root.removeHandler(x);
    for (auto& x : saved_handlers) root.addHandler(x);
    root.setLevel(saved_level);
    FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    std::fclose(f);
    // No formatter is named, so the file holds the bare message.
    EXPECT_STREQ(buf, "to the file\n");
}

TEST(DictConfig, BadConfigurationsFailClearlyAndChangeNothing) {
    lg::Logger& keep = lg::getLogger("cfg.keep");
    keep.setLevel(lg::WARNING);
    // Each case pairs a configuration with the exact message expected. Version checks come before
    // any section, and unknown sections such as filters are refused outright.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"loggers": {}})", "dictionary doesn't specify a version"},
        {R"({"version": 2})", "Unsupported version: 2"},
        {R"({"version": 1, "handlers": {"h": {"class": "logging.Nope"}}})",
         "Unable to configure handler 'h': unknown handler class 'logging.Nope'"},
        {R"({"version": 1, "handlers": {"h": {"class": "logging.StreamHandler", "stream": "ext://sys.stdin"}}})",
         "Unable to configure handler 'h': unknown stream 'ext://sys.stdin' (known: ext://sys.stdout, ext://sys.stderr)"},
        {R"({"version": 1, "handlers": {"h": {"class": "logging.FileHandler", "filename": "/nonexistent-dir/f.log"}}})",
         "Unable to configure handler 'h': [Errno 2] No such file or directory: '/nonexistent-dir/f.log'"},
        {R"({"version": 1, "loggers": {"cfg.keep": {"level": "LOUD"}}})",
         "Unable to configure logger 'cfg.keep': Unknown level: 'LOUD'"},
        {R"({"version": 1, "loggers": {"cfg.keep": {"handlers": ["missing"]}}})",
         "Unable to configure logger 'cfg.keep': Unable to add handler \"missing\""},
        {R"({"version": 1, "formatters": {"f": {"format": "%(oops"}}})",
         "Unable to configure formatter 'f': Invalid format '%(oops' for '%' style: incomplete format key"},
        {R"({"version": 1, "filters": {}})", "unsupported configuration section 'filters'"},
    };
    for (const auto& [text, message] : cases) {
        try {
            lg::dictConfig(json::parse(text));
            ADD_FAILURE() << "accepted: " << text;
        } catch (const platform::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // After every failed call, cfg.keep keeps its level and stays enabled, even though
    // disable_existing_loggers defaults to true.
    EXPECT_EQ(keep.level(), lg::WARNING);
    EXPECT_FALSE(keep.disabled);
}

}  // namespace
