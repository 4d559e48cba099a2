/*
 * Checks ScreenHandler, which writes task-log style lines to standard output unless it is given
 * its own stream. It covers the default colour setting and formatter, the line format, per-line
 * prefixes for multi-line messages, how the colour setter swaps formatters, and repr. StdoutSwap
 * replaces standard output with a named StringStream for its scope, so tests can read what reached
 * standard output at that moment.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace norvane_test;
namespace io = platform::io;

namespace {

// set_stdout(nullptr) in the destructor goes back to the original standard output.
struct StdoutSwap {
    std::shared_ptr<io::StringStream> stream;
    explicit StdoutSwap(std::string name = "<replaced stdout>") : stream(std::make_shared<io::StringStream>(name)) {
        io::set_stdout(stream);
    }
    ~StdoutSwap() { io::set_stdout(nullptr); }
};

// A default handler is coloured, has no level and no name, and takes its stream from standard
// output at the moment of use.
TEST(ScreenHandler, DefaultsFollowTheCurrentStandardOutput) {
    nv::ScreenHandler h;
    EXPECT_EQ(std::get<bool>(h.coloured()), true);
    EXPECT_NE(dynamic_cast<nv::ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    EXPECT_EQ(h.stream(), io::current_stdout());
    EXPECT_EQ(h.level(), lg::NOTSET);
    EXPECT_EQ(h.name(), "");
    EXPECT_EQ(h.repr(), "< ScreenHandler - <stdout> >");

    auto r = make_record("tesmar.log.norvane", lg::WARNING, "careful");
    // A fixed creation time keeps the timestamp in the expected text constant.
    r->created = kCreated;
    {
        StdoutSwap out;
        h.handle(*r);
        // The coloured formatter wraps the message in escape sequences, and one handled record
        // means one flush.
        EXPECT_EQ(out.stream->str(), "2024-05-06T07:08:09: %LOG-WARNING: \x1b[33mcareful\x1b[0m\x1b[39m\n");
        EXPECT_EQ(out.stream->flushes(), 1);
        // repr names the stream current when it is called.
        EXPECT_EQ(h.repr(), "< ScreenHandler - <replaced stdout> >");
    }
    EXPECT_EQ(h.stream(), io::original_stdout());
}

// A handler given its own stream writes there and nothing reaches standard output. Each line of
// the message gets its own timestamp and prefix. set_stream(nullptr) puts the handler back on the
// current standard output.
TEST(ScreenHandler, PlainWhenNotColouredAndOwnStreamWhenGiven) {
    auto own = std::make_shared<io::StringStream>("own");
    nv::ScreenHandler h(own, false);
    EXPECT_NE(dynamic_cast<nv::ScreenFormatter*>(h.formatter().get()), nullptr);
    EXPECT_EQ(dynamic_cast<nv::ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    StdoutSwap out;
    auto r = make_record("tesmar.log.norvane", lg::ERROR, "two\nlines");
    r->created = kCreated;
    h.handle(*r);
    EXPECT_EQ(own->str(), "2024-05-06T07:08:09: %LOG-ERROR: two\n2024-05-06T07:08:09: %LOG-ERROR: lines\n");
    EXPECT_EQ(out.stream->str(), "");
    h.set_stream(nullptr);
    EXPECT_EQ(h.stream(), out.stream);
    h.handle(*r);
    EXPECT_EQ(out.stream->str(), "2024-05-06T07:08:09: %LOG-ERROR: two\n2024-05-06T07:08:09: %LOG-ERROR: lines\n");
}

TEST(ScreenHandler, ColouredSetterInstallsAFreshFormatterEveryTime) {
    nv::ScreenHandler h;
    auto before = h.formatter();
    h.set_coloured(true);
    EXPECT_NE(h.formatter(), before);
    EXPECT_NE(dynamic_cast<nv::ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    h.set_coloured(std::int64_t{0});
    EXPECT_EQ(std::get<std::int64_t>(h.coloured()), 0);
    EXPECT_EQ(dynamic_cast<nv::ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    h.set_coloured(std::string("yes"));
    EXPECT_NE(dynamic_cast<nv::ColouredScreenFormatter*>(h.formatter().get()), nullptr);
}

// repr uses the subclass's name. Closing the handler does not close standard output, and the
// handler still writes after the close.
TEST(ScreenHandler, SubclassNameAndClosingLeavesStdoutOpen) {
    struct LoudScreen : nv::ScreenHandler {};
    LoudScreen h;
    EXPECT_EQ(h.repr(), "< LoudScreen - <stdout> >");
    StdoutSwap out;
    h.close();
    EXPECT_FALSE(out.stream->closed());
    auto r = make_record("x", lg::INFO, "after close");
    h.handle(*r);
    EXPECT_NE(out.stream->str().find("after close"), std::string::npos);
}

}  // namespace
