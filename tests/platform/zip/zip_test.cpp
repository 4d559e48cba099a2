/*
 * Builds real zip archives with libzip, sometimes alters their bytes in place, then opens them
 * with pz::ZipFile to check member names, extraction of all, one or each member, name sanitizing,
 * link handling, reports of failed members and the error types for bad archives. ZipBuilder
 * records the entries and writes them in one pass; patch() swaps equal-length byte runs so headers
 * and offsets stay valid. The ZipTest fixture fixes the umask at 022 so file and directory modes
 * are predictable, and gives each test a temporary directory with "root" as the extraction target
 * and "outside" as a sibling that must never receive anything.
 */
#include "platform/zip/zip.hpp"

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "platform/errors/errors.hpp"
#include "support/files.hpp"
#include "platform/fs/fs.hpp"

namespace fs = std::filesystem;
namespace pz = platform::zip;

namespace {

using testsupport::mode_of;
using testsupport::slurp;
using testsupport::write_file;

// Builds a zip file with libzip's writer.
class ZipBuilder {
public:
    // store=true keeps the data uncompressed, so patch() can find its bytes in the archive;
    // otherwise it is deflated.
    ZipBuilder& file(const std::string& name, const std::string& data, bool store = false) {
        entries_.push_back({name, data, store, false, false});
        return *this;
    }
    // The name carries its trailing slash; a directory holds no data.
    ZipBuilder& dir(const std::string& name) {
        entries_.push_back({name, "", true, true, false});
        return *this;
    }
    // The link target is the member's data, and the entry is flagged as a link only through its
    // Unix mode.
    ZipBuilder& symlink(const std::string& name, const std::string& target) {
        entries_.push_back({name, target, true, false, true});
        return *this;
    }
    // A member encrypted with a password nobody gives the reader.
    ZipBuilder& secret(const std::string& name, const std::string& data) {
        // The data is written encrypted, which is why each read of it fails without the password.
        entries_.push_back({name, data, false, false, false, true});
        return *this;
    }
    // ZIP_TRUNCATE replaces any archive already at the path; an ASSERT failing here returns from
    // write only.
    void write(const fs::path& path) const {
        int err = 0;
        zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        for (const auto& e : entries_) {
            zip_int64_t idx;
            if (e.is_dir) {
                idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                // A buffer source with freep 0 keeps pointing at e.data, which libzip reads when
                // the archive closes; entries_ lives on until then.
                zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
                idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            }
            ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
            if (!e.is_dir)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
            // AES-256 with the password "secret", which no test passes to the reader.
            if (e.encrypted)
                ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0)
                    << zip_strerror(za);
            // Unix file modes sit in the upper 16 bits of the external attributes, hence the shift
            // of S_IFLNK | 0777.
            if (e.is_link)
                zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
        // Nothing reaches the disk before zip_close writes the archive.
        ASSERT_EQ(zip_close(za), 0);
    }

private:
    struct Entry {
        std::string name, data;
        bool store, is_dir, is_link;
        // Defaults to false so file, dir and symlink can list five values.
        bool encrypted = false;
    };
    std::vector<Entry> entries_;
};

// Replaces every occurrence of `from` by `to` (same length) in a file's bytes.
void patch(const fs::path& p, const std::string& from, const std::string& to) {
    // Equal lengths keep every header offset and size valid.
    ASSERT_EQ(from.size(), to.size());
    std::string data = slurp(p);
    std::size_t pos = 0, n = 0;
    while ((pos = data.find(from, pos)) != std::string::npos) {
        data.replace(pos, from.size(), to);
        ++n;
    }
    // At least one match is required, so a pattern hidden by compression cannot leave the archive
    // untouched.
    ASSERT_GT(n, 0u);
    write_file(p, data);
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // umask 022 makes new files 0644 and directories 0755; TearDown restores the old mask.
        old_umask_ = ::umask(022);
        tmp_ = platform::fs::make_temp_dir("tesmar-zip-test.");
        root_ = tmp_ / "root";
        outside_ = tmp_ / "outside";
        fs::create_directory(outside_);
    }
    void TearDown() override {
        fs::remove_all(tmp_);
        ::umask(old_umask_);
    }
    fs::path tmp_, root_, outside_;
    mode_t old_umask_ = 022;
};

// Sanitizing drops empty, "." and ".." parts and any leading "/", and an empty result means
// nothing is written; backslashes, drive letters and names like "..." or ".hidden" are ordinary
// names.
TEST(ZipSanitize, DropsEverythingThatCouldClimb) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"../evil", "evil"},
        {"/abs/x", "abs/x"},
        {"a/../../b", "a/b"},
        {"./c", "c"},
        {"d//e", "d/e"},
        {"dir/", "dir"},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {"./../.", ""},
        {"back\\slash", "back\\slash"},
        {"..\\x", "..\\x"},
        {"C:/x", "C:/x"},
        {"...", "..."},
        {".hidden", ".hidden"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pz::sanitize_member_name(in), out) << in;
}

TEST_F(ZipTest, NamesAndExtractAll) {
    auto zp = tmp_ / "job.zip";
    ZipBuilder()
        .file("results.json", "{\"a\": 1}")
        .dir("logs/")
        .file("logs/TaskLog.Task-1", "line 1\nline 2\n")
        .file("deep/er/x.txt", "x", true)
        .write(zp);
    pz::ZipFile z(zp);
    // names() lists the raw names in archive order, and contains() matches them exactly, so "logs"
    // without its slash is absent.
    EXPECT_EQ(z.names(), (std::vector<std::string>{"results.json", "logs/", "logs/TaskLog.Task-1", "deep/er/x.txt"}));
    EXPECT_TRUE(z.contains("logs/"));
    EXPECT_FALSE(z.contains("logs"));

    z.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "results.json"), "{\"a\": 1}");
    EXPECT_EQ(slurp(root_ / "logs/TaskLog.Task-1"), "line 1\nline 2\n");
    EXPECT_EQ(slurp(root_ / "deep/er/x.txt"), "x");
    // Modes come from the fixture's umask, and the parent directory "deep/er" is created as well.
    EXPECT_EQ(mode_of(root_ / "results.json"), 0644u);
    EXPECT_EQ(mode_of(root_ / "logs"), 0755u);
    EXPECT_EQ(mode_of(root_ / "deep/er"), 0755u);

    // Extracting again overwrites files and keeps others.
    write_file(root_ / "results.json", "changed");
    write_file(root_ / "mine.txt", "kept");
    z.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "results.json"), "{\"a\": 1}");
    EXPECT_EQ(slurp(root_ / "mine.txt"), "kept");
}

TEST_F(ZipTest, ExtractOneMember) {
    auto zp = tmp_ / "job.zip";
    // "../" sanitizes to an empty name, so extracting it writes nothing and returns an empty path.
    ZipBuilder().file("results.yaml", "a: 1\n").file("logs/x.log", "x").dir("empty/").file("../", "").write(zp);
    pz::ZipFile z(zp);
    EXPECT_EQ(z.extract("results.yaml", root_), root_ / "results.yaml");
    EXPECT_EQ(slurp(root_ / "results.yaml"), "a: 1\n");
    // Extracting one member writes only that member.
    EXPECT_FALSE(fs::exists(root_ / "logs"));
    EXPECT_EQ(z.extract("empty/", root_), root_ / "empty");
    EXPECT_TRUE(fs::is_directory(root_ / "empty"));
    EXPECT_EQ(z.extract("../", root_), fs::path());
    EXPECT_THROW(z.extract("nothere", root_), platform::NotFoundError);
}

TEST_F(ZipTest, HostileNamesStayInsideRoot) {
    auto zp = tmp_ / "evil.zip";
    ZipBuilder()
        .file("../evil.txt", "1")
        .file("/abs/x.txt", "2")
        .file("a/../../b.txt", "3")
        .file("./c.txt", "4")
        .file("../../../../../../tmp/escape.txt", "5")
        .file("back\\slash.txt", "6")
        .write(zp);
    pz::ZipFile z(zp);
    // Names are sanitized at extraction only; names() still shows them as stored.
    EXPECT_EQ(z.names().front(), "../evil.txt");
    z.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "evil.txt"), "1");
    EXPECT_EQ(slurp(root_ / "abs/x.txt"), "2");
    EXPECT_EQ(slurp(root_ / "a/b.txt"), "3");
    EXPECT_EQ(slurp(root_ / "c.txt"), "4");
    EXPECT_EQ(slurp(root_ / "tmp/escape.txt"), "5");
    EXPECT_EQ(slurp(root_ / "back\\slash.txt"), "6");
    EXPECT_FALSE(fs::exists(tmp_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp_ / "b.txt"));
    std::vector<fs::path> top;
    // Only the archive and the two fixture directories sit in tmp_, so no member escaped the root.
    for (const auto& e : fs::directory_iterator(tmp_)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<fs::path>{"evil.zip", "outside", "root"}));
}

TEST_F(ZipTest, SymlinkMemberBecomesPlainFile) {
    auto zp = tmp_ / "link.zip";
    ZipBuilder().symlink("passwd", "/etc/passwd").symlink("up", "../outside").file("up/x.txt", "x").write(zp);
    pz::ZipFile z(zp);
    // "up" is written as a file, so the member below it cannot be written.
    EXPECT_THROW(z.extract_all(root_), platform::OSError);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "passwd")));
    EXPECT_EQ(slurp(root_ / "passwd"), "/etc/passwd");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "up")));
    EXPECT_EQ(slurp(root_ / "up"), "../outside");
    EXPECT_TRUE(fs::is_empty(outside_));
}

// The root already holds links: to a file outside, a dangling one, one to the outside directory,
// and "alias" to "real" inside the root.
TEST_F(ZipTest, ExistingLinksAreNotFollowed) {
    fs::create_directories(root_);
    auto victim = outside_ / "victim.txt";
    write_file(victim, "precious");
    fs::create_symlink(victim, root_ / "out.txt");
    fs::create_symlink(outside_ / "dangling.txt", root_ / "dangling.txt");
    fs::create_symlink(outside_, root_ / "sub");
    fs::create_directory(root_ / "real");
    fs::create_symlink("real", root_ / "alias");

    auto zp = tmp_ / "j.zip";
    ZipBuilder().file("out.txt", "new").file("dangling.txt", "d").file("alias/y.txt", "y").write(zp);
    pz::ZipFile z(zp);
    // File members replace the links rather than writing through them, so the outside file keeps
    // its text and the dangling target is never created.
    z.extract_all(root_);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "out.txt")));
    EXPECT_EQ(slurp(root_ / "out.txt"), "new");
    EXPECT_FALSE(fs::exists(outside_ / "dangling.txt"));
    EXPECT_EQ(slurp(root_ / "dangling.txt"), "d");
    // A directory link that stays inside the root is used.
    EXPECT_EQ(slurp(root_ / "real/y.txt"), "y");

    // One that leads out is refused, and nothing is written there.
    auto zp2 = tmp_ / "k.zip";
    ZipBuilder().file("sub/x.txt", "x").file("sub/deeper/z.txt", "z").write(zp2);
    pz::ZipFile z2(zp2);
    // The link "sub" leads outside the root, so both whole and single extraction refuse with
    // RefusedPathError.
    EXPECT_THROW(z2.extract_all(root_), platform::RefusedPathError);
    EXPECT_THROW(z2.extract("sub/deeper/z.txt", root_), platform::RefusedPathError);
    // outside_ still holds only victim.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(ZipTest, LargeMemberIsStreamed) {
    // A fixed seed keeps the 3 MiB of log lines the same on each run.
    std::mt19937 gen(7);
    std::string big;
    big.reserve(3 << 20);
    while (big.size() < (3u << 20)) big += "2024-01-05 10:20:30 line " + std::to_string(gen()) + "\n";
    auto zp = tmp_ / "big.zip";
    ZipBuilder().file("big.log", big).write(zp);
    pz::ZipFile z(zp);
    z.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "big.log"), big);
}

TEST_F(ZipTest, RepeatedNameTakesTheLastEntry) {
    auto zp = tmp_ / "dup.zip";
    ZipBuilder().file("dupA.txt", "first", true).file("dupB.txt", "second", true).write(zp);
    // The second member's name is patched in every header that holds it, so both entries are named
    // "dupA.txt".
    patch(zp, "dupB.txt", "dupA.txt");
    pz::ZipFile z(zp);
    EXPECT_EQ(z.names(), (std::vector<std::string>{"dupA.txt", "dupA.txt"}));
    // The later entry wins, both alone and in a full extraction.
    z.extract("dupA.txt", root_);
    EXPECT_EQ(slurp(root_ / "dupA.txt"), "second");
    fs::remove_all(root_);
    z.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "dupA.txt"), "second");
}

TEST_F(ZipTest, FileMemberOverDirectoryFails) {
    fs::create_directories(root_ / "logs");
    auto zp = tmp_ / "j.zip";
    ZipBuilder().file("logs", "x").write(zp);
    pz::ZipFile z(zp);
    // A file member cannot replace an existing directory; OSError is thrown and the directory
    // stays.
    EXPECT_THROW(z.extract_all(root_), platform::OSError);
    EXPECT_TRUE(fs::is_directory(root_ / "logs"));
}

TEST_F(ZipTest, ExtractEachGoesOnPastMembersThatFail) {
    auto zp = tmp_ / "mixed.zip";
    // 300 characters plus ".log" make a 304-byte name.
    const std::string long_name = std::string(300, 'n') + ".log";
    ZipBuilder()
        .file("a", "file a")
        .file("a/b", "under a file")
        .file(long_name, "long")
        .symlink("link", outside_.string())
        .file("link/escape.txt", "x")
        .file("liar.log", std::string(100000, 'x'))
        .secret("secret.txt", "hidden")
        .file("skip.me", "s")
        .file("ok/last.txt", "last")
        .write(zp);
    // The member's data is 100000 bytes; its headers now say 1000.
    patch(zp, std::string("\xA0\x86\x01\x00", 4), std::string("\xE8\x03\x00\x00", 4));

    // The patch set liar.log's declared size to 1000 while 100000 bytes of data follow, so its
    // extraction must fail and leave nothing.
    pz::ZipFile z(zp);
    EXPECT_EQ(z.declared_size("liar.log"), 1000u);
    EXPECT_EQ(z.declared_size("nothing"), 0u);
    // declared_size() with no name sums every member's declared size: 6 + 12 + 4 + the link
    // target's length + 1 + 1000 + 6 + 1 + 4; an unknown name gives 0.
    EXPECT_EQ(z.declared_size(), 6u + 12 + 4 + outside_.string().size() + 1 + 1000 + 6 + 1 + 4);
    // The callback returns a reason to skip a member, recorded as its failure, or nullopt to
    // extract it.
    pz::ExtractReport report = z.extract_each(root_, [](std::string_view rel) -> std::optional<std::string> {
        if (rel == "skip.me") return std::string("not wanted");
        return std::nullopt;
    });
    std::map<std::string, std::string> failed;
    // The map sorts the failures by name, so the check does not depend on the report's order.
    for (const auto& f : report.failures) failed[f.name] = f.reason;
    std::vector<std::string> names;
    for (const auto& [name, reason] : failed) names.push_back(name);
    // a/b sits under the file "a", link/escape.txt under the file "link", the long name fails,
    // liar.log's size does not match, secret.txt lacks its password and skip.me is refused by the
    // callback.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "liar.log", "link/escape.txt", long_name, "secret.txt", "skip.me"}));
    EXPECT_EQ(failed["skip.me"], "not wanted");
    for (const auto& [name, reason] : failed) EXPECT_FALSE(reason.empty()) << name;

    // Everything else is there; nothing of a failed member is left, nothing went outside.
    EXPECT_EQ(slurp(root_ / "a"), "file a");
    EXPECT_EQ(slurp(root_ / "link"), outside_.string());
    EXPECT_EQ(slurp(root_ / "ok" / "last.txt"), "last");
    EXPECT_FALSE(fs::exists(root_ / "liar.log"));
    EXPECT_FALSE(fs::exists(root_ / "secret.txt"));
    EXPECT_TRUE(fs::is_empty(outside_));
    // Only "a" (6 bytes), the link written as a file (its target's length) and ok/last.txt (4
    // bytes) were written.
    EXPECT_EQ(report.bytes_written, 6u + outside_.string().size() + 4);
}

TEST_F(ZipTest, BadArchivesFailClearly) {
    EXPECT_THROW(pz::ZipFile(tmp_ / "missing.zip"), platform::NotFoundError);
    // Braces are needed here: with parentheses the statement would declare a ZipFile variable
    // named outside_ instead of opening the directory.
    EXPECT_THROW(pz::ZipFile{outside_}, platform::OSError);

    write_file(tmp_ / "empty.zip", "");
    // An empty file is no archive and throws ParseError, as plain text does.
    EXPECT_THROW(pz::ZipFile(tmp_ / "empty.zip"), platform::ParseError);

    write_file(tmp_ / "text.zip", "this is not a zip archive at all, just some text\n");
    EXPECT_THROW(pz::ZipFile(tmp_ / "text.zip"), platform::ParseError);

    auto good = tmp_ / "good.zip";
    ZipBuilder().file("a.txt", std::string(5000, 'a')).file("b.txt", "bbbb").write(good);
    std::string bytes = slurp(good);
    // Cutting the archive in half removes its central directory, so the open fails.
    write_file(tmp_ / "truncated.zip", bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(pz::ZipFile(tmp_ / "truncated.zip"), platform::ParseError);

    // Damaged member data passes the open and fails the extraction.
    auto crc = tmp_ / "crc.zip";
    ZipBuilder().file("c.txt", "MARKER-DATA-0123456789", true).write(crc);
    // One stored byte changes, so the check at extraction fails while the open still succeeds.
    patch(crc, "MARKER-DATA-0123456789", "MARKER-DATA-0123456780");
    pz::ZipFile z(crc);
    EXPECT_THROW(z.extract_all(root_), platform::ParseError);

    // A zip with no members is a valid, empty archive.
    write_file(tmp_ / "none.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    pz::ZipFile none(tmp_ / "none.zip");
    EXPECT_TRUE(none.names().empty());
    EXPECT_NO_THROW(none.extract_all(root_));
}

TEST_F(ZipTest, AnAesMemberWithoutItsExtraFieldIsRefusedAlone) {
    // Method 99 says "AES-encrypted, see the extra field"; without that field the library
    // refuses the whole archive. Here it holds one such member among good ones.
    auto zp = tmp_ / "aes.zip";
    ZipBuilder().file("a.txt", "first", true).file("odd.bin", "not really encrypted", true).file("b/c.txt", "last").write(zp);
    ASSERT_EQ(testsupport::set_zip_member_method(zp, "odd.bin", 99), 2);

    pz::ZipFile z(zp);
    EXPECT_EQ(z.names(), (std::vector<std::string>{"a.txt", "odd.bin", "b/c.txt"}));
    // Only odd.bin fails, with a reason naming method 99; the members before and after it are
    // extracted.
    pz::ExtractReport report = z.extract_each(root_);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].name, "odd.bin");
    EXPECT_NE(report.failures[0].reason.find("method 99"), std::string::npos) << report.failures[0].reason;
    EXPECT_EQ(slurp(root_ / "a.txt"), "first");
    EXPECT_EQ(slurp(root_ / "b" / "c.txt"), "last");
    EXPECT_FALSE(fs::exists(root_ / "odd.bin"));
    // Extracting the odd member alone throws, while another member extracts to a new directory.
    EXPECT_THROW(z.extract("odd.bin", root_), platform::ParseError);
    EXPECT_EQ(z.extract("a.txt", tmp_ / "one"), tmp_ / "one" / "a.txt");

    // A genuinely encrypted member keeps its extra field and opens as before (its read fails
    // for want of the password); other damage still refuses the archive.
    auto real = tmp_ / "real.zip";
    ZipBuilder().file("a.txt", "a").secret("s.txt", "hidden").write(real);
    // A member really encrypted still lets the archive open, with both names listed.
    EXPECT_EQ(pz::ZipFile(real).names().size(), 2u);
    std::string bytes = slurp(zp);
    // Overwriting the last central directory header's signature damages the archive so that it is
    // refused as a whole.
    bytes.replace(bytes.rfind("PK\x01\x02"), 4, "XXXX");
    write_file(tmp_ / "broken.zip", bytes);
    EXPECT_THROW(pz::ZipFile(tmp_ / "broken.zip"), platform::ParseError);
}

TEST_F(ZipTest, MovedArchiveStillReads) {
    auto zp = tmp_ / "m.zip";
    ZipBuilder().file("a.txt", "a").write(zp);
    pz::ZipFile first(zp);
    // The move constructor and the move assignment must each hand over the open archive, so the
    // final ZipFile still extracts.
    pz::ZipFile second(std::move(first));
    pz::ZipFile third(zp);
    third = std::move(second);
    third.extract_all(root_);
    EXPECT_EQ(slurp(root_ / "a.txt"), "a");
}

}  // namespace
