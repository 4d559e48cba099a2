/*
 * Tests Configuration, which reads a JSON object file and answers dotted-key lookups, and Section,
 * a view over a JSON object that answers the same lookups. The file is read at the first lookup
 * and kept until use_file is called again. Parse failures are not kept, so a later lookup reads
 * the file afresh. The path comes from TESMAR_CONFIG when it is set and non-empty, otherwise from
 * .tesmar/tesmar.json under HOME. cfg() returns one process-wide object.
 */
#include "tesmar/configuration/configuration.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::configuration::Configuration;
using tesmar::configuration::Section;
using tesmar::configuration::Value;

// A private directory, removed with everything in it.
using testsupport::TempDir;

// Mixes nested objects with keys that contain dots, so both kinds of lookup get checked.
// logs.server.port exists both as a literal top-level key and through the nested walk, with
// different values.
constexpr const char* SAMPLE = R"({
  "logs": {"server": {"host": "0.0.0.0", "port": "8080"}, "browser": null},
  "logs.server.port": 9999,
  "dorsk": {"runinfo": {"archive": "/data/archives"}, "runinfo.directory": "/data/runs"},
  "flat.key": "flat",
  "list": [1, 2]
})";

TEST(Configuration, DottedKeysFindNestedAndFlatValues) {
    TempDir dir;
    Configuration cfg(dir.write("c.json", SAMPLE));
    EXPECT_EQ(cfg.get("logs.server.host", "localhost"), "0.0.0.0");
    EXPECT_EQ(cfg.get("logs.server.port", 0), 9999);  // the literal key wins over the walk
    EXPECT_EQ(cfg.get("flat.key"), "flat");
    EXPECT_EQ(cfg.get("list"), Value::parse("[1, 2]"));
    EXPECT_TRUE(cfg.get("logs.browser", "firefox").is_null());  // configured as null
    EXPECT_TRUE(cfg.contains("logs.browser"));

    EXPECT_EQ(cfg.get("logs.server.user", "me"), "me");
    EXPECT_EQ(cfg.get("logs.server.host.name", 1), 1);  // a text has no keys
    // A dotted part never indexes into an array.
    EXPECT_EQ(cfg.get("list.0", "none"), "none");
    EXPECT_TRUE(cfg.get("missing").is_null());
    EXPECT_FALSE(cfg.contains("missing"));
}

TEST(Configuration, SectionsAnswerTheirOwnLookups) {
    TempDir dir;
    Configuration cfg(dir.write("c.json", SAMPLE));
    Section dorsk = cfg.section("dorsk", Section());
    EXPECT_EQ(dorsk.get("runinfo.archive"), "/data/archives");
    // Inside a section, the literal key runinfo.directory is found just as the nested walk
    // runinfo.archive is.
    EXPECT_EQ(dorsk.get("runinfo.directory"), "/data/runs");
    EXPECT_TRUE(dorsk.get("runinfo.other").is_null());
    EXPECT_EQ(cfg.section("logs.server").get("host"), "0.0.0.0");

    // The second argument is the fallback for an absent key only; a present value that is not an
    // object is still a TypeError, with or without a fallback.
    Section absent = cfg.section("nothing", Section());
    EXPECT_TRUE(absent.get("runinfo.archive").is_null());
    EXPECT_THROW(cfg.section("nothing"), platform::KeyError);
    EXPECT_THROW(cfg.section("list"), platform::TypeError);
    EXPECT_THROW(cfg.section("list", Section()), platform::TypeError);
    EXPECT_THROW(Section(Value::array()), platform::TypeError);
    // A mapping value from get can become a section too.
    EXPECT_EQ(Section(cfg.get("dorsk", Value::object())).get("runinfo.archive"), "/data/archives");
}

TEST(Configuration, FileIsReadLazilyOnceAndErrorsAreNotCached) {
    TempDir dir;
    fs::path file = dir.path / "late.json";
    Configuration cfg(file);  // nothing there yet: no error until asked
    dir.write("late.json", R"({"a": 1})");
    EXPECT_EQ(cfg.get("a"), 1);
    dir.write("late.json", R"({"a": 2})");
    EXPECT_EQ(cfg.get("a"), 1);  // read once
    // use_file drops what was read, even for the same path, so the next lookup reads the file
    // again.
    cfg.use_file(file);
    EXPECT_EQ(cfg.get("a"), 2);

    struct Case {
        std::string content;
        bool parse_error;
    };
    // Invalid JSON, and any top-level value that is not an object, raise ParseError. Empty or
    // whitespace-only content reads as an empty object.
    for (const Case& c : std::vector<Case>{{"{not json", true}, {"[1, 2]", true}, {"\"text\"", true}, {"", false}, {" \n", false}}) {
        dir.write("bad.json", c.content);
        Configuration bad(dir.path / "bad.json");
        if (c.parse_error) {
            EXPECT_THROW(bad.get("a"), platform::ParseError) << c.content;
            EXPECT_THROW(bad.get("a"), platform::ParseError) << c.content;  // again, not cached
            // Fixing the file is enough after the failed reads: the same object reads it anew on
            // the next lookup.
            dir.write("bad.json", R"({"a": "fixed"})");
            EXPECT_EQ(bad.get("a"), "fixed");
        } else {
            EXPECT_EQ(bad.get("a", "default"), "default") << "an empty file is an empty configuration";
        }
    }
    Configuration missing(dir.path / "missing.json");
    // A missing file gives NotFoundError, while a directory in its place gives the broader
    // OSError.
    EXPECT_THROW(missing.get("a"), platform::NotFoundError);
    Configuration directory(dir.path);
    EXPECT_THROW(directory.get("a"), platform::OSError);
}

TEST(Configuration, PlaceComesFromTheEnvironmentOrTheHomeDirectory) {
    TempDir dir;
    fs::path named = dir.write("named.json", R"({"logs": {"browser": "named"}})");
    dir.write("home/.tesmar/tesmar.json", R"({"logs": {"browser": "home"}})");
    // HOME points into the temporary tree, so the home-directory fallback finds the file written
    // above.
    testsupport::EnvVar home("HOME", (dir.path / "home").string());
    {
        testsupport::EnvVar env("TESMAR_CONFIG", named);
        Configuration cfg;
        EXPECT_EQ(cfg.path(), named);
        EXPECT_EQ(cfg.get("logs.browser"), "named");
    }
    {
        testsupport::EnvVar env("TESMAR_CONFIG", "");  // empty counts as unset
        Configuration cfg;
        EXPECT_EQ(cfg.path(), dir.path / "home" / ".tesmar" / "tesmar.json");
        EXPECT_EQ(cfg.get("logs.browser"), "home");
    }
    {
        testsupport::EnvVar env("TESMAR_CONFIG", (dir.path / "absent.json").string());
        // A named file that does not exist is an error, not a fallback to the home file.
        EXPECT_THROW(Configuration().get("logs.browser"), platform::NotFoundError);
    }
    {
        testsupport::EnvVar env("TESMAR_CONFIG", std::nullopt);
        // Unlike a missing named file, a missing home file is not an error.
        testsupport::EnvVar nohome("HOME", (dir.path / "nobody").string());
        EXPECT_EQ(Configuration().get("logs.server.port", 0), 0);  // no file: the defaults
    }
}

TEST(Configuration, ProcessWideObjectCanBePointedAtAFile) {
    TempDir dir;
    auto& cfg = tesmar::configuration::cfg();
    // use_file on the shared object changes its file in place, and each new file is read at the
    // next lookup.
    cfg.use_file(dir.write("one.json", R"({"logs": {"server": {"port": 1}}})"));
    EXPECT_EQ(cfg.get("logs.server.port", 0), 1);
    cfg.use_file(dir.write("two.json", R"({"logs": {"server": {"port": 2}}})"));
    EXPECT_EQ(cfg.get("logs.server.port", 0), 2);
    // use_file also accepts nullopt; either way, cfg() keeps returning the same object.
    cfg.use_file(std::nullopt);
    EXPECT_EQ(&cfg, &tesmar::configuration::cfg());
}

}  // namespace
