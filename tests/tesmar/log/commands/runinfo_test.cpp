// RunInfoFileHandler: where a live tail starts, and the live tail over a real `tail -f` child.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/run_info_file_handler.hpp"
#include "tesmar/log/commands/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;
using fixtures::run;
using fixtures::ScratchDir;
using fixtures::Value;
using fixtures::write_file;
using tesmar::log::commands::archive::LiveTail;
using tesmar::log::commands::archive::RunInfoFileHandler;

// Builds count lines of exactly width bytes each: the decimal index, padded with '.' to width-1
// characters, then "\n". Line k of the result therefore starts at byte (k-first)*width. For
// example, lines(2, 10, 79) gives "79.......\n80.......\n". An index with more than width-1 digits
// is cut short by resize.
std::string lines(int count, int width, int first = 0) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
        std::string line = std::to_string(i);
        line.resize(static_cast<std::size_t>(width - 1), '.');
        out += line + "\n";
    }
    return out;
}

// Binary append mode writes the bytes as given, with no newline translation, at the current end of
// the file. The stream is closed when the function returns, so a running `tail` child can see the
// bytes once append returns.
void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Signal 0 sends nothing and only asks whether the process exists. The pid > 0 guard is needed
// because kill(0, …) and negative pids address process groups, so a child() of 0 (no child) must
// count as not alive. A child that has exited but was never reaped still answers kill(pid, 0), so
// a false result also means it was waited for.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(RunInfoFileHandler, SocketPathAndEscape) {
    RunInfoFileHandler handler("/no/such/run");
    EXPECT_EQ(handler.dir, fs::path("/no/such/run"));
    EXPECT_EQ(handler.socketpath, "/no/such/run/reporter.sock");
    // Line ends pass through _escape unchanged: "\n" and "\r\n" come out exactly as they went in.
    EXPECT_EQ(RunInfoFileHandler::_escape("a\nb\r\n\n"), "a\nb\r\n\n");
}

// Each case asks where a tail of line_offset+1 lines ends up, counting lines from byte start. The
// answer is the start line relative to start, and the absolute byte where that line begins.
TEST(RunInfoFileHandler, TailStartTable) {
    ScratchDir root;
    write_file(root / "five", lines(5, 10));
    write_file(root / "hundred", lines(100, 10));
    write_file(root / "twentyone", lines(21, 10));
    write_file(root / "twentytwo", lines(22, 10));
    write_file(root / "open_end", "one\ntwo\nthree");
    write_file(root / "cr", "a\rb\nc\rd\n");
    write_file(root / "empty", "");
    RunInfoFileHandler handler(root.path());

    struct Case {
        std::string file;
        std::int64_t start;
        std::int64_t line_offset;
        std::int64_t start_line;
        std::int64_t start_bytes;
    };
    const std::vector<Case> cases = {
        {"five", 0, 20, 0, 0},
        {"hundred", 0, 20, 79, 790},
        {"hundred", 500, 20, 29, 790},
        {"hundred", 505, 20, 29, 790},  // mid-line: line 0 is the rest of line 50
        {"hundred", 985, 0, 1, 990},
        {"hundred", 0, 0, 99, 990},
        {"twentyone", 0, 20, 0, 0},
        {"twentytwo", 0, 20, 1, 10},
        {"open_end", 0, 1, 1, 4},  // "three" without a line end counts
        {"cr", 0, 0, 1, 4},         // "\r" ends no line
        {"empty", 0, 20, 0, 0},
        {"hundred", 1000, 20, 0, 1000},
        {"hundred", 5000, 20, 0, 5000},
    };
    for (const auto& c : cases) {
        Value got = run(handler.get_tail_start(c.file, c.start, c.line_offset));
        Value want = Value::object();
        want["start_line"] = c.start_line;
        want["start_bytes"] = c.start_bytes;
        want["section_start_bytes"] = c.start;
        EXPECT_EQ(got.dump(), want.dump()) << c.file << " from " << c.start;
    }
}

TEST(RunInfoFileHandler, RefusedNamesAndBadPositions) {
    ScratchDir outside;
    ScratchDir root;
    write_file(outside / "secret", "x\n");
    write_file(root / "log", "x\n");
    fs::create_symlink(outside / "secret", root / "link");
    fs::create_directory(root / "sub");
    RunInfoFileHandler handler(root.path());

    for (std::string name : {std::string("../secret"), (outside / "secret").string(), std::string("link"),
                             std::string("sub/../../x"), std::string("lo\0g", 4)}) {
        EXPECT_THROW(run(handler.get_tail_start(name)), platform::RefusedPathError) << name;
        // tailing_file itself does not fail for a refused name. The refusal surfaces from the
        // first next(), and child() staying 0 shows that no process was started for it.
        auto tail = handler.tailing_file(name);
        EXPECT_THROW(run(tail->next()), platform::RefusedPathError) << name;
        EXPECT_EQ(tail->child(), 0) << "nothing started for " << name;
    }
    EXPECT_THROW(run(handler.get_tail_start("missing")), platform::NotFoundError);
    // A directory is an OSError here, while a missing name is the narrower NotFoundError.
    EXPECT_THROW(run(handler.get_tail_start("sub")), platform::OSError);
    EXPECT_THROW(run(handler.get_tail_start("log", -1)), platform::ValueError);
    write_file(root / "latin1", "caf\xE9\n");
    // A lone 0xE9 byte followed by "\n" is not valid UTF-8, so get_tail_start refuses the file
    // with ValueError rather than counting its lines.
    EXPECT_THROW(run(handler.get_tail_start("latin1")), platform::ValueError);
}

// Only regular files are tailed: a named pipe refuses at once instead of holding a worker
// (or the `tail` child) in its open.
TEST(RunInfoFileHandler, NamedPipesAreRefused) {
    ScratchDir root;
    // Opening a FIFO for reading blocks until a writer appears, so each call below can only return
    // at once if the file type is checked before any open.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    RunInfoFileHandler handler(root.path());
    EXPECT_THROW(run(handler.get_tail_start("pipe")), platform::OSError);
    auto tail = handler.tailing_file("pipe");
    EXPECT_THROW(run(tail->next()), platform::OSError);
    EXPECT_EQ(tail->child(), 0);
    EXPECT_THROW(run(handler.read_bytes((root / "pipe").string(), Slice(0, 10))), platform::OSError);
    EXPECT_THROW(run(handler.read_lines((root / "pipe").string(), Slice(), LinesPage(0, 5))), platform::OSError);
}

// The listing shows what is inside the run directory: links that lead out of it or nowhere are
// left out, a link back to a directory being walked is not walked again, a directory that cannot
// be read shows no contents, and none of it fails the list.
TEST(RunInfoFileHandler, ListingStaysInsideTheRunDirectory) {
    ScratchDir outside;
    ScratchDir root;
    write_file(outside / "secret", "x\n");
    fs::create_directory(outside / "dir");
    write_file(outside / "dir" / "inner", "x\n");
    write_file(root / "log", "x\n");
    fs::create_directory(root / "sub");
    write_file(root / "sub" / "a.txt", "a\n");
    fs::create_symlink(outside / "secret", root / "out_file");
    fs::create_symlink(outside / "dir", root / "out_dir");
    fs::create_symlink("/", root / "slash");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("sub", root / "in_dir");
    fs::create_symlink("log", root / "in_file");
    fs::create_symlink(".", root / "loop");
    fs::create_symlink("..", root / "sub" / "up");
    fs::create_directory(root / "locked");
    write_file(root / "locked" / "hidden", "x\n");
    // With no permission bits the directory cannot be read. It is opened up again right after the
    // listing, so nothing later in the test runs against a locked directory.
    fs::permissions(root / "locked", fs::perms::none);
    RunInfoFileHandler handler(root.path());
    Value listing;
    EXPECT_NO_THROW(listing = run(handler.listdir()));
    fs::permissions(root / "locked", fs::perms::owner_all);

    std::vector<std::string> paths;
    for (const auto& e : listing) paths.push_back(e.at("item_path").get<std::string>());
    // Expected in sorted order. out_file, out_dir, slash and dangling are absent. in_dir is walked
    // like sub, but in_dir/up, sub/up and loop are listed without being entered again. locked
    // appears with no contents.
    std::vector<std::string> want = {"in_dir", "in_dir/a.txt", "in_dir/up", "in_file", "locked", "log", "loop",
                                     "sub", "sub/a.txt", "sub/up"};
    // Position 5 keeps the sorted order, placing "locked/hidden" between "locked" and "log".
    if (::geteuid() == 0) want.insert(want.begin() + 5, "locked/hidden");  // root reads it anyway
    EXPECT_EQ(paths, want);
    for (const auto& e : listing) {
        const std::string p = e.at("item_path").get<std::string>();
        // Links into the run directory report what they lead to: directories report is_dir, and
        // in_file reports the 2-byte size of "x\n".
        if (p == "in_dir" || p == "loop" || p == "sub/up") EXPECT_TRUE(e.at("is_dir").get<bool>()) << p;
        if (p == "in_file") EXPECT_EQ(e.at("file_size").get<std::int64_t>(), 2);
    }
}

// A tail asked to start past the end of its file never sends what lies before that position:
// it starts once the file reaches it.
TEST(LiveTail, AStartPastTheEndWaitsForTheFile) {
    ScratchDir root;
    const std::string text = lines(61, 100);
    write_file(root / "short", text.substr(0, 100));
    RunInfoFileHandler handler(root.path());
    Value start = run(handler.get_tail_start("short", 5000));
    // As in the table, a start past the end is echoed back as start_bytes and section_start_bytes,
    // with start_line 0.
    EXPECT_EQ(start.dump(), R"({"start_line":0,"start_bytes":5000,"section_start_bytes":5000})");
    auto tail = handler.tailing_file("short", 5000);
    pid_t child_while_short = -1;
    auto grow = [&]() -> platform::async::Awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await t.async_wait(boost::asio::use_awaitable);
        // After this append the file holds 300 bytes, still well short of 5000.
        append(root / "short", text.substr(100, 200));  // grows, still short of 5000
        t.expires_after(std::chrono::milliseconds(800));
        co_await t.async_wait(boost::asio::use_awaitable);
        // Read before the last append, so it records whether a `tail` child existed while the file
        // was still shorter than the start.
        child_while_short = tail->child();
        append(root / "short", text.substr(300));
    };
    auto both = [&]() -> platform::async::Awaitable<std::optional<std::string>> {
        auto executor = co_await boost::asio::this_coro::executor;
        // grow runs beside next() on the same executor, so the file grows while next() is waiting.
        platform::async::spawn_detached(executor, grow(), "grow");
        co_return co_await tail->next();
    };
    std::optional<std::string> first = run(both());
    ASSERT_TRUE(first);
    EXPECT_EQ(child_while_short, 0) << "tail started before the file reached its start";
    EXPECT_EQ(*first, text.substr(5000, first->size()));
}

TEST(LiveTail, StartsAtTheTailStartAndFollowsAppends) {
    ScratchDir root;
    write_file(root / "hundred", lines(100, 10));
    RunInfoFileHandler handler(root.path());
    int leaky[2];
    // The pair is opened without SOCK_CLOEXEC on purpose, so an inheritance check has something to
    // find.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaky), 0);
    Value start = run(handler.get_tail_start("hundred"));
    auto tail = handler.tailing_file("hundred", start.at("start_bytes").get<std::int64_t>());
    const std::vector<std::string> argv = tail->argv();
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], "tail");
    EXPECT_EQ(argv[1], "-c");
    // tail -c +N counts from 1, so start_bytes 790 becomes "+791", and a start of 0 becomes "+1".
    // The "--" before the canonical path keeps a file name from being read as an option.
    EXPECT_EQ(argv[2], "+791");
    EXPECT_EQ(argv[3], "-f");
    EXPECT_EQ(argv[4], "--");
    EXPECT_EQ(argv[5], fs::canonical(root / "hundred").string());
    EXPECT_EQ(handler.tailing_file("hundred")->argv()[2], "+1");

    std::optional<std::string> first = run(tail->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, lines(21, 10, 79));
    const pid_t child = tail->child();
    EXPECT_TRUE(alive(child));
    // Nothing of ours beyond its standard streams reaches the child (the socket pair below
    // was opened without close-on-exec): only what tail opens itself.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
        // Each /proc fd entry is a link, and open sockets read as "socket:[…]". Finding none shows
        // that the socket pair did not reach the child.
        const std::string target = fs::read_symlink(e.path()).string();
        EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << e.path() << " -> " << target;
    }

    // A burst of lines arrives as one chunk; "\r\n" and a lone "\r" arrive as "\n".
    append(root / "hundred", "burst 1\r\nburst 2\rburst 3\n");
    std::optional<std::string> second = run(tail->next());
    ASSERT_TRUE(second);
    // Bytes the live tail sends have every line end turned into "\n". This differs from
    // get_tail_start, where a lone "\r" ends no line.
    EXPECT_EQ(*second, "burst 1\nburst 2\nburst 3\n");

    // Destroying the tail must kill the child and reap it. Otherwise, as a zombie, it would still
    // answer kill(pid, 0).
    tail.reset();
    EXPECT_FALSE(alive(child)) << "the tail child outlived its tail";
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST(LiveTail, ChunksOfAboutOneKilobyte) {
    ScratchDir root;
    std::string long_line(4999, 'x');
    // 21 lines of 100 bytes, then one line of 5000 bytes.
    write_file(root / "wide", lines(21, 100) + long_line + "\n");
    RunInfoFileHandler handler(root.path());
    auto tail = handler.tailing_file("wide");
    std::optional<std::string> first = run(tail->next());
    ASSERT_TRUE(first);
    // Ten lines make 1000 bytes, still under 1024. The eleventh passes 1024, so it is sent whole
    // and closes the chunk at 1100 bytes.
    EXPECT_EQ(*first, lines(11, 100));  // the line that passes 1024 characters is the last one

    const auto asked = std::chrono::steady_clock::now();
    std::optional<std::string> second = run(tail->next());
    ASSERT_TRUE(second);
    // The second chunk is expected no sooner than 240 ms after it was asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(240));
    EXPECT_EQ(*second, lines(10, 100, 11) + long_line + "\n");  // a long line comes whole
    tail->stop();
    // After stop(), next() yields no value.
    EXPECT_FALSE(run(tail->next()));
}

TEST(LiveTail, AFileWithoutLineEndsComesInBoundedPieces) {
    ScratchDir root;
    // 9 MiB with no line end at all, so the 1024-character rule never finds a place to end a
    // chunk.
    const std::size_t size = 9 * 1024 * 1024;
    write_file(root / "flat", std::string(size, 'z'));
    RunInfoFileHandler handler(root.path());
    auto tail = handler.tailing_file("flat");
    std::size_t got = 0;
    while (got < size) {
        std::optional<std::string> piece = run(tail->next());
        ASSERT_TRUE(piece);
        EXPECT_LE(piece->size(), 5u * 1024 * 1024);
        // Even written as JSON escapes throughout, a piece stays within one 16 MiB message.
        EXPECT_LE(piece->size() * 6, 16u * 1024 * 1024);
        got += piece->size();
    }
    EXPECT_EQ(got, size);
}

// A character its writer splits across writes comes whole, in one piece; bytes that can never
// become UTF-8 end the tail.
TEST(LiveTail, ACharacterSplitAcrossWritesComesWhole) {
    ScratchDir root;
    // The file ends in a byte that begins a two-byte UTF-8 character but lacks its second byte, so
    // the first chunk must hold back that byte and send only "caf".
    write_file(root / "split", "caf\xC3");
    RunInfoFileHandler handler(root.path());
    auto tail = handler.tailing_file("split");
    std::optional<std::string> first = run(tail->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "caf");

    const std::string rest = "\xC3\xA9 \xF0\x9F\x98\x80\n";
    // This completes the held-back character, adds a space, and then leaves a four-byte character
    // half written.
    append(root / "split", "\xA9 \xF0\x9F");
    std::string got;
    bool appended = false;
    while (got.size() < rest.size()) {
        std::optional<std::string> piece = run(tail->next());
        ASSERT_TRUE(piece);
        EXPECT_EQ(rest.substr(got.size(), piece->size()), *piece);
        got += *piece;
        ASSERT_LE(got.size(), rest.size());
        if (got.size() < rest.size()) {
            // A byte whose top two bits are 10 (b & 0xC0 == 0x80) continues a character. Requiring
            // that the next expected byte is not one shows that no piece ended inside a character.
            EXPECT_NE(static_cast<unsigned char>(rest[got.size()]) & 0xC0, 0x80) << "a piece ends inside a character";
        }
        if (!appended) {
            // Appended only after the first piece has arrived, so the half-written character is
            // still incomplete when that piece is cut.
            append(root / "split", "\x98\x80\n");
            appended = true;
        }
    }

    // A lead byte followed by '(' can never become valid UTF-8, since '(' is not a continuation
    // byte.
    append(root / "split", "ok\n\xC3(\n");
    std::optional<std::string> after = run(tail->next());
    // "ok\n" may or may not arrive before the tail ends. Either way, the next result after it must
    // be empty.
    if (after && *after == "ok\n") after = run(tail->next());
    EXPECT_FALSE(after) << "the tail goes on past bytes that are not UTF-8";
}

TEST(LiveTail, ChildThatEndsByItselfEndsTheSequence) {
    ScratchDir root;
    RunInfoFileHandler handler(root.path());
    auto tail = handler.tailing_file("missing");  // tail cannot open it and exits
    // Unlike get_tail_start, which throws NotFoundError for a missing name, the live tail ends its
    // sequence: next() yields no value, and ended() is then true.
    EXPECT_FALSE(run(tail->next()));
    EXPECT_TRUE(tail->ended());
    EXPECT_EQ(tail->child(), 0);
}

TEST(LiveTail, StopFromAnotherTaskWakesAWaitingTail) {
    ScratchDir root;
    write_file(root / "quiet", "");
    RunInfoFileHandler handler(root.path());
    // The file is empty, so next() has nothing to return and waits until stopper acts 600 ms
    // later.
    auto tail = handler.tailing_file("quiet");
    pid_t child = 0;
    // Named, so the closure outlives the coroutine that refers to it.
    auto stopper = [&]() -> platform::async::Awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(600));
        co_await t.async_wait(boost::asio::use_awaitable);
        child = tail->child();
        tail->stop();
    };
    auto both = [&]() -> platform::async::Awaitable<std::optional<std::string>> {
        auto executor = co_await boost::asio::this_coro::executor;
        platform::async::spawn_detached(executor, stopper(), "stopper");
        co_return co_await tail->next();
    };
    // The waiting next() must wake and yield no value. The child seen before stop() must be gone
    // afterwards.
    EXPECT_FALSE(run(both()));
    EXPECT_GT(child, 0);
    EXPECT_FALSE(alive(child));
}

}  // namespace
