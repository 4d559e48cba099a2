/*
 * Tests the file-system helpers. Private temporary directories are created fresh. confine and
 * ensure_inside keep a path inside a root even through symbolic links, and pure_path_text and
 * pure_path_join give lexical path text. guess_mime_type maps extensions to types,
 * write_file_atomic replaces a file without following a link at the target or leaving temporaries,
 * and read_file returns whole contents. The fixture builds a root holding logs/a.txt and a sibling
 * outside directory holding a file, so that escapes have a real target to reach.
 */
#include "platform/fs/fs.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors/errors.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
namespace pf = platform::fs;

namespace {

using testsupport::mode_of;
using testsupport::slurp;
using testsupport::write_file;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own fresh directory, so links and files created by one test never
        // reach another.
        tmp_ = pf::make_temp_dir("tesmar-fs-test.");
        root_ = tmp_ / "root";
        outside_ = tmp_ / "outside";
        fs::create_directories(root_ / "logs");
        fs::create_directories(outside_);
        write_file(root_ / "logs/a.txt", "a");
        write_file(outside_ / "secret", "s");
    }
    void TearDown() override { fs::remove_all(tmp_); }
    fs::path tmp_, root_, outside_;
};

// Two calls with the same prefix must give distinct, empty, owner-only (0700) directories directly
// under the system temp directory, named by the prefix plus extra characters. A prefix holding a
// separator or an embedded NUL is refused with ValueError.
TEST(FsTempDir, PrivateFreshDirectories) {
    fs::path a = pf::make_temp_dir("tesmar.logviewer.");
    fs::path b = pf::make_temp_dir("tesmar.logviewer.");
    EXPECT_NE(a, b);
    for (const auto& d : {a, b}) {
        EXPECT_TRUE(fs::is_directory(d));
        EXPECT_TRUE(fs::is_empty(d));
        EXPECT_EQ(d.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(d.filename().string().rfind("tesmar.logviewer.", 0), 0u) << d;
        EXPECT_GT(d.filename().string().size(), std::string("tesmar.logviewer.").size());
        EXPECT_EQ(mode_of(d), 0700u);
        fs::remove(d);
    }
    EXPECT_THROW(pf::make_temp_dir("../x"), platform::ValueError);
    // The explicit length keeps the NUL inside the string; a plain literal would stop at it.
    EXPECT_THROW(pf::make_temp_dir(std::string("a\0b", 3)), platform::ValueError);
}

TEST_F(FsTest, ConfineAcceptsNamesBelowTheRoot) {
    const std::pair<const char*, const char*> cases[] = {
        {"logs/a.txt", "logs/a.txt"},
        {"logs/../logs/a.txt", "logs/../logs/a.txt"},  // used as joined, not rewritten
        {"new/file", "new/file"},                      // need not exist
        {"./x", "./x"},
        {"a/..", "a/.."},
    };
    // confine returns the root joined with the name exactly as given; the check decides only
    // whether to accept, it does not normalise.
    for (const auto& [rel, joined] : cases) EXPECT_EQ(pf::confine(root_, rel), root_ / joined) << rel;
    // An empty name yields the root itself.
    EXPECT_EQ(pf::confine(root_, ""), root_);
}

// Refused names cover absolute paths, lexical climbs, links that resolve outside, a dangling link
// judged by where it points, a relative link that climbs out, and a link cycle that cannot be
// resolved. All of them raise RefusedPathError rather than some other error.
TEST_F(FsTest, ConfineRefusesNamesThatLeave) {
    fs::create_symlink(outside_, root_ / "out");
    fs::create_symlink(outside_ / "nothing-yet", root_ / "dangling");
    fs::create_symlink("../../outside/secret", root_ / "logs/rel-out");
    // loop1 and loop2 point at each other, so resolving loop1/x never ends on a real path; confine
    // must refuse it instead of looping.
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    const char* refused[] = {
        "/etc/passwd",
        "..",
        "../outside/secret",
        "logs/../../outside",
        "a/../../b",
        "out/secret",      // through a link to outside
        "out",
        "dangling",        // a dangling link is followed where it points
        "logs/rel-out",
        "loop1/x",
    };
    for (const char* rel : refused) EXPECT_THROW(pf::confine(root_, rel), platform::RefusedPathError) << rel;
    // Eleven bytes keep the embedded NUL, which must be refused rather than silently truncating
    // the name.
    EXPECT_THROW(pf::confine(root_, std::string("logs/a\0.txt", 11)), platform::RefusedPathError);
}

TEST_F(FsTest, LinksThatStayInsideAreAccepted) {
    fs::create_symlink("logs", root_ / "alias");
    fs::create_symlink("../logs/a.txt", root_ / "logs/self");
    // The accepted path keeps the link's spelling; only the resolved target is checked against the
    // root.
    EXPECT_EQ(pf::confine(root_, "alias/a.txt"), root_ / "alias/a.txt");
    EXPECT_NO_THROW(pf::confine(root_, "logs/self"));
    // A root reached through a link is compared after resolving both sides.
    fs::create_symlink(root_, tmp_ / "root-link");
    EXPECT_NO_THROW(pf::confine(tmp_ / "root-link", "logs/a.txt"));
    EXPECT_NO_THROW(pf::ensure_inside(tmp_ / "root-link", tmp_ / "root-link/logs/a.txt"));
    // Both tests must pass: spelled through the real directory, the path is lexically outside.
    EXPECT_THROW(pf::ensure_inside(tmp_ / "root-link", root_ / "logs/a.txt"), platform::RefusedPathError);
}

TEST_F(FsTest, EnsureInside) {
    EXPECT_EQ(pf::ensure_inside(root_, root_ / "logs/a.txt"), root_ / "logs/a.txt");
    EXPECT_EQ(pf::ensure_inside(root_, root_), root_);
    // A trailing separator on the root does not change the result.
    EXPECT_EQ(pf::ensure_inside(root_ / "", root_ / "logs"), root_ / "logs");
    EXPECT_THROW(pf::ensure_inside(root_, "/etc/passwd"), platform::RefusedPathError);
    EXPECT_THROW(pf::ensure_inside(root_, root_ / "../outside/secret"), platform::RefusedPathError);
    EXPECT_THROW(pf::ensure_inside(root_, tmp_ / "rootx"), platform::RefusedPathError);  // a prefix, not a parent
    fs::create_symlink(outside_ / "secret", root_ / "link");
    // The link's own name sits inside the root, but it resolves to the outside file, so it is
    // refused.
    EXPECT_THROW(pf::ensure_inside(root_, root_ / "link"), platform::RefusedPathError);

    // Relative paths are taken from the current directory.
    fs::path cwd = fs::current_path();
    fs::current_path(tmp_);
    EXPECT_NO_THROW(pf::ensure_inside("root", "root/logs/a.txt"));
    EXPECT_NO_THROW(pf::ensure_inside("root", root_ / "logs"));
    EXPECT_THROW(pf::ensure_inside("root", "outside/secret"), platform::RefusedPathError);
    // The working directory is process-wide, so it is put back before TearDown removes tmp_ and
    // before other tests run.
    fs::current_path(cwd);
}

// Expected text: repeated slashes and "." parts collapse, a trailing slash is dropped, ".." is
// kept literally, empty becomes ".", and exactly two leading slashes survive while three or more
// become one. In a join, an absolute second part replaces the first, and an empty second part
// leaves the first unchanged.
TEST(FsPurePath, TextAndJoinAsThePurePathType) {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"u/x.zip", "u/x.zip"},   {"u/./x.zip", "u/x.zip"}, {"u//x.zip/", "u/x.zip"}, {"./x", "x"},
        {"x/.", "x"},             {"", "."},                {".", "."},               {"./", "."},
        {"/", "/"},               {"///a//b", "/a/b"},      {"//a/b", "//a/b"},       {"a/../b", "a/../b"},
        {"..//x", "../x"},
    };
    for (const auto& [path, text] : texts) EXPECT_EQ(platform::fs::pure_path_text(path), text) << path;
    EXPECT_EQ(platform::fs::pure_path_join("/tmp/w", "./TaskLog.Task-1"), "/tmp/w/TaskLog.Task-1");
    EXPECT_EQ(platform::fs::pure_path_join("/tmp/w/", "a//b/"), "/tmp/w/a/b");
    EXPECT_EQ(platform::fs::pure_path_join("/tmp/w", "/abs/./x"), "/abs/x");
    EXPECT_EQ(platform::fs::pure_path_join("rel", "x"), "rel/x");
    EXPECT_EQ(platform::fs::pure_path_join("/tmp/w", ""), "/tmp/w");
}

TEST(FsMime, GuessesFromTheExtension) {
    // Matching ignores case and uses only the last extension, so archive.tar.gz maps to gzip. A
    // dot in a directory name, a leading dot, or a trailing dot gives no extension, and log and
    // yaml files have no known type.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"notes.txt", "text/plain"},
        {"NOTES.TXT", "text/plain"},
        {"logs/run.Txt", "text/plain"},
        {"index.html", "text/html"},
        {"results.json", "application/json"},
        {"job.zip", "application/zip"},
        {"shot.png", "image/png"},
        {"lib.so", "application/octet-stream"},
        {"archive.tar.gz", "application/gzip"},
        {"run.log", std::nullopt},
        {"results.yaml", std::nullopt},
        {"results.yml", std::nullopt},
        {"TaskLog.Task-1", std::nullopt},  // "Task-1" is no known extension
        {"README", std::nullopt},
        {".bashrc", std::nullopt},
        {"dir.d/file", std::nullopt},
        {"trailing.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(pf::guess_mime_type(name), want) << name;
    auto xml = pf::guess_mime_type("ResultsDetails.xml");
    ASSERT_TRUE(xml.has_value());
    // For xml and svg the test accepts any type naming xml instead of one exact string.
    EXPECT_NE(xml->find("xml"), std::string::npos);
    auto svg = pf::guess_mime_type("plot.svg");
    ASSERT_TRUE(svg.has_value());
    EXPECT_NE(svg->find("xml"), std::string::npos);
}

TEST(FsMime, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> got(8);
    // Eight threads query at once; each must get the same answer, so lookup must hold up under
    // concurrent calls.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = pf::guess_mime_type("a.json"); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "application/json");
}

// The test checks that a new file gets mode 0644, that content with an embedded NUL (8 bytes) and
// empty content come back byte for byte, and that a second write replaces the first.
TEST_F(FsTest, WriteFileAtomic) {
    auto target = root_ / "cache.json";
    pf::write_file_atomic(target, "first");
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0644u);
    pf::write_file_atomic(target, std::string("second\0x", 8));
    EXPECT_EQ(slurp(target), std::string("second\0x", 8));
    pf::write_file_atomic(target, "");
    EXPECT_EQ(slurp(target), "");

    // A link at the target is replaced, its target left alone.
    fs::create_symlink(outside_ / "secret", root_ / "link.json");
    pf::write_file_atomic(root_ / "link.json", "mine");
    EXPECT_EQ(slurp(outside_ / "secret"), "s");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "link.json")));

    // A missing parent directory gives NotFoundError, and a directory at the target gives OSError
    // while the directory stays intact.
    EXPECT_THROW(pf::write_file_atomic(root_ / "missing/x.json", "x"), platform::NotFoundError);
    EXPECT_THROW(pf::write_file_atomic(root_ / "logs", "x"), platform::OSError);
    EXPECT_TRUE(fs::is_directory(root_ / "logs"));

    // No temporary file is left behind, whatever happened.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the two written files and the original directory remain, so the failed writes above
    // left nothing behind.
    EXPECT_EQ(names, (std::vector<std::string>{"cache.json", "link.json", "logs"}));
}

TEST_F(FsTest, ReadFile) {
    EXPECT_EQ(pf::read_file(root_ / "logs/a.txt"), "a");
    std::string big(200000, 'z');
    write_file(root_ / "big", big);
    // A 200000-byte file must come back whole, and an empty file gives an empty string.
    EXPECT_EQ(pf::read_file(root_ / "big"), big);
    write_file(root_ / "empty", "");
    EXPECT_EQ(pf::read_file(root_ / "empty"), "");
    EXPECT_EQ(pf::read_file("/proc/self/stat").empty(), false);  // size 0 in stat, content on read
    EXPECT_THROW(pf::read_file(root_ / "nope"), platform::NotFoundError);
    // A missing file gives NotFoundError, and a directory gives the broader OSError.
    EXPECT_THROW(pf::read_file(root_ / "logs"), platform::OSError);
}

}  // namespace
