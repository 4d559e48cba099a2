/*
 * Tests the file-backed text stream and the process-wide standard streams that logging writes to.
 * FileStream::open takes a path, a mode and an optional encoding. Text is encoded on write and
 * buffered until flush, close or destruction. One test drives a StreamHandler into a non-blocking
 * pipe: a short write is reported on the current stderr, and the text the pipe did not take is
 * kept for the next flush. set_stdout and set_stderr replace the shared stream for the whole
 * process, and set_stdout(nullptr) restores the original.
 */
#include "platform/logging/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/errors/errors.hpp"
#include "platform/logging/logging.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"

namespace io = platform::io;
namespace lg = platform::logging;
namespace fs = std::filesystem;

namespace {

// A private directory, removed with everything in it.
using testsupport::TempDir;

using testsupport::slurp;

TEST(FileStream, ModesAppendTruncateAndExclusive) {
    TempDir d;
    const std::string p = d.file("a.log");
    {
        // Mode "a" appends, and nothing reaches the file before flush, as the first check shows.
        auto s = io::FileStream::open(p, "a");
        s->write("one\n");
        EXPECT_EQ(slurp(p), "") << "buffered until flushed";
        s->flush();
        EXPECT_EQ(slurp(p), "one\n");
    }
    {
        // With no mode given the stream appends, so the file ends up holding both lines.
        auto s = io::FileStream::open(p);
        s->write("two\n");
    }  // flushed when dropped
    EXPECT_EQ(slurp(p), "one\ntwo\n");
    // Mode "w" truncates the file first; the temporary stream is dropped at the end of this
    // statement, and dropping it flushes "new\n".
    io::FileStream::open(p, "w")->write("new\n");
    EXPECT_EQ(slurp(p), "new\n");
    // Exclusive mode "x" fails with OSError here because the file already exists.
    EXPECT_THROW(io::FileStream::open(p, "x"), platform::OSError);
    // Read mode, combined letters, unknown letters and the empty mode are refused as ValueError,
    // not OSError.
    for (const char* bad : {"r", "ab", "q", "", "aw"}) EXPECT_THROW(io::FileStream::open(p, bad), platform::ValueError) << bad;
    auto s = io::FileStream::open(p, "a");
    EXPECT_EQ(s->name(), p);
    // After close, writing throws ValueError, while a second close does nothing.
    s->close();
    EXPECT_TRUE(s->closed());
    EXPECT_THROW(s->write("late"), platform::ValueError);
    EXPECT_NO_THROW(s->close());
}

TEST(FileStream, MissingDirectoryIsAClearError) {
    try {
        io::FileStream::open("/nonexistent-dir/x.log");
        FAIL();
    } catch (const platform::OSError& e) {
        // The message carries the errno and the quoted path in exactly this form, and FileHandler
        // lets the same OSError through.
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent-dir/x.log'");
    }
    EXPECT_THROW(lg::FileHandler("/nonexistent-dir/x.log"), platform::OSError);
}

TEST(FileStream, EncodingConvertsOnWriteAndRefusesWhatItCannotEncode) {
    TempDir d;
    const std::string p = d.file("latin.log");
    // With "latin-1" each character is encoded into a single byte as it is written.
    auto s = io::FileStream::open(p, "w", "latin-1");
    s->write("caf\xc3\xa9\n");  // "café" in UTF-8
    s->flush();
    EXPECT_EQ(slurp(p), "caf\xe9\n");
    // A character the encoding cannot hold throws at write time and leaves nothing in the buffer,
    // since the file later holds only the good lines.
    EXPECT_THROW(s->write("\xe2\x82\xac"), platform::ValueError);  // the euro sign has no latin-1 byte
    // write_bytes skips encoding, so a byte that is not valid UTF-8 goes out unchanged.
    s->write_bytes("\xff raw\n");
    s->flush();
    EXPECT_EQ(slurp(p), "caf\xe9\n\xff raw\n");
    // An unknown encoding name is refused when the stream is opened.
    EXPECT_THROW(io::FileStream::open(p, "a", "no-such-encoding"), platform::ValueError);
    auto u = io::FileStream::open(p, "w", "UTF-8");
    u->write("caf\xc3\xa9");
    u->flush();
    EXPECT_EQ(slurp(p), "caf\xc3\xa9");
}

TEST(FileStream, AFailedFlushKeepsTheTextForTheNextOne) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Opening the write end through its /proc path gives the stream a descriptor separate from
    // fds[1]. O_NONBLOCK set on that descriptor makes a write into a full pipe fail with EAGAIN
    // instead of blocking.
    auto s = io::FileStream::open("/proc/self/fd/" + std::to_string(fds[1]), "w");
    ASSERT_EQ(::fcntl(s->fileno(), F_SETFL, O_NONBLOCK), 0);
    // F_GETPIPE_SZ gives the pipe's capacity in bytes, which sizes the first message.
    const int cap = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(cap, 0);

    lg::StreamHandler h(s);
    auto err = std::make_shared<io::StringStream>();
    // The handler reports its errors on the current stderr, captured here.
    io::set_stderr(err);
    // cap - 10 bytes plus the handler's newline leaves 9 bytes free. With a 65536-byte pipe, for
    // example, the first line takes 65527 bytes.
    const std::string big(static_cast<std::size_t>(cap) - 10, 'x');
    lg::RecordArgs a;
    a.name = "pipe";
    a.level = lg::INFO;
    a.msg = big;
    lg::LogRecord first(a);
    h.handle(first);  // fills the pipe but for 9 bytes
    a.msg = "second line that does not fit";
    lg::LogRecord second(a);
    h.handle(second);  // only partly taken: reported, the rest stays buffered
    // Restores the original stderr before checking what was captured.
    io::set_stderr(nullptr);
    EXPECT_NE(err->str().find("Resource temporarily unavailable"), std::string::npos) << err->str();

    std::string got;
    char buf[65536];
    ssize_t n;
    while (got.size() < big.size() + 1 && (n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    a.msg = "third";
    lg::LogRecord third(a);
    // This flush first sends the tail of the second line left over from the failed write, then
    // "third", so the order holds.
    h.handle(third);
    // close flushes whatever is still buffered. Closing fds[1] as well lets the reads below end at
    // EOF.
    s->close();
    ::close(fds[1]);
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Every byte arrives once and in order: the partial write neither lost nor repeated any of the
    // second line.
    EXPECT_EQ(got, big + "\nsecond line that does not fit\nthird\n");
}

TEST(StandardStreams, ReplaceableProcessWide) {
    // These are the names the original streams report.
    EXPECT_EQ(io::current_stdout()->name(), "<stdout>");
    EXPECT_EQ(io::current_stderr()->name(), "<stderr>");
    EXPECT_EQ(io::current_stdout(), io::original_stdout());
    auto mine = std::make_shared<io::StringStream>("captured");
    io::set_stdout(mine);
    EXPECT_EQ(io::current_stdout(), mine);
    io::current_stdout()->write("x");
    EXPECT_EQ(mine->str(), "x");
    // nullptr brings back the original stream rather than leaving none.
    io::set_stdout(nullptr);
    EXPECT_EQ(io::current_stdout(), io::original_stdout());
}

}  // namespace
