/*
 * Tests the norvane formatters' line layouts on records built with a fixed host, process, time and
 * sequence number. A multi-line message, exception text or stack text is split into parts, and in
 * the task log each part becomes its own line with its own sequence number and a part tag, while
 * the screen layouts repeat only the time and level. Because later parts draw their numbers from a
 * per-process counter, example primes that counter so the expected numbers follow the record's
 * own. Also covered: colouring applied to each line by itself, exception text computed once and
 * shared, every formatter installing the norvane record factory, and foreign records being
 * refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/errors/errors.hpp"
#include "test_util.hpp"

using namespace norvane_test;

namespace {

const std::string ESC = "\x1b";
// Appended after each coloured line: reset attributes, then the default foreground.
const std::string RESET = ESC + "[0m" + ESC + "[39m";

// Moves the counter of `pid` on so that its next draw is `next`.
void prime_counter(std::int64_t pid, std::int64_t next) {
    // draw(pid) hands out the next number for that pid; drawing up to next - 1 makes the next
    // draw, the formatter's, equal next.
    auto& c = nv::LOG_SEQUENCE_COUNTER();
    std::int64_t v = c.draw(pid);
    ASSERT_LT(v, next) << "counter of " << pid << " already beyond " << next;
    while (v < next - 1) v = c.draw(pid);
}

// The record of the examples: logger tesmar.log.norvane on host hostA, pid 4242, process
// name main, one live thread, created 2024-05-06T07:08:09.25.
std::unique_ptr<nv::NorvaneLogRecord> example(const std::string& msg, std::int64_t seqnum, int level = lg::INFO,
                                              std::int64_t pid = 4242, std::exception_ptr exc = nullptr) {
    auto r = make_record("tesmar.log.norvane", level, msg, std::move(exc));
    r->created = kCreated;
    r->msecs = 250;
    r->hostname = "hostA";
    r->process = pid;
    r->processName = "main";
    r->tags = nv::NorvaneLogTags();
    r->tags.set("pid", std::int64_t{pid});
    r->tags.set("pname", std::string("main"));
    r->seqnum = seqnum;
    // Priming to seqnum + 1 gives a second part seqnum + 1: for 40 the two lines are 40 and 41.
    prime_counter(pid, seqnum + 1);
    return r;
}

// Start of a task-log line for the example record: sequence number, host, time without a fraction,
// then %LOG- with the numeric severity and its name.
std::string prefix(std::int64_t seq, const std::string& sev_name = "6-INFO") {
    return std::to_string(seq) + ": hostA: 2024-05-06T07:08:09: %LOG-" + sev_name + ": ";
}

TEST(LineFormats, ClassConstantsHoldTheLineLayouts) {
    EXPECT_EQ(nv::ScreenFormatter::TIMESTAMP_FORMAT, "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(nv::ScreenFormatter::MESSAGE_FORMAT, "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(message)s");
    EXPECT_EQ(nv::ColouredScreenFormatter::MESSAGE_FORMAT,
              "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(coloured_message)s");
    EXPECT_EQ(nv::TaskLogFormatter::MESSAGE_FORMAT,
              "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: "
              "%(tags)s%(message)s");
    EXPECT_EQ(nv::ColouredTaskLogFormatter::MESSAGE_FORMAT,
              "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: "
              "%(tags)s%(coloured_message)s");
    // The default constructors use the class constants.
    EXPECT_EQ(nv::TaskLogFormatter().fmt(), nv::TaskLogFormatter::MESSAGE_FORMAT);
    EXPECT_EQ(nv::ColouredScreenFormatter().fmt(), nv::ColouredScreenFormatter::MESSAGE_FORMAT);
    EXPECT_EQ(nv::ColouredTaskLogFormatter().datefmt(), std::string(nv::ScreenFormatter::TIMESTAMP_FORMAT));
}

TEST(LineFormats, TaskLogLineAndScreenLineExamples) {
    if (::getpid() == 4242) GTEST_SKIP() << "the example's process id is this process's";
    auto one = example("Starting", 17);
    // A single-line record gets no part tag; the task line adds the sequence number, host and
    // bracketed tags, while the screen line drops them and shows only the level name.
    EXPECT_EQ(nv::TaskLogFormatter().format(*one),
              "17: hostA: 2024-05-06T07:08:09: %LOG-6-INFO: %[pid=4242][pname=main]: Starting");
    EXPECT_EQ(nv::ScreenFormatter().format(*one), "2024-05-06T07:08:09: %LOG-INFO: Starting");

    auto two = example("first\nsecond", 40);
    // Every part is tagged part=<first seqnum>.<index>/<count>, so both lines name 40 while the
    // second line's own number is 41.
    EXPECT_EQ(nv::TaskLogFormatter().format(*two),
              "40: hostA: 2024-05-06T07:08:09: %LOG-6-INFO: %[part=40.1/2][pid=4242][pname=main]: first\n"
              "41: hostA: 2024-05-06T07:08:09: %LOG-6-INFO: %[part=40.2/2][pid=4242][pname=main]: second");
    EXPECT_EQ(nv::ScreenFormatter().format(*two),
              "2024-05-06T07:08:09: %LOG-INFO: first\n2024-05-06T07:08:09: %LOG-INFO: second");
    // The record keeps the seqnum it was given; the numbers of later parts come from the counter.
    EXPECT_EQ(example("next", 42)->seqnum, 42);
}

TEST(LineFormats, EmptyMessagesAndTrailingLineBreaks) {
    auto empty = example("", 100, lg::WARNING, 5001);
    // An empty message still yields one line, which ends after the colon and space.
    EXPECT_EQ(nv::TaskLogFormatter().format(*empty), prefix(100, "4-WARNING") + "%[pid=5001][pname=main]: ");
    EXPECT_EQ(nv::ScreenFormatter().format(*empty), "2024-05-06T07:08:09: %LOG-WARNING: ");

    auto trailing = example("abc\n", 101, lg::INFO, 5001);
    // A single trailing line break stays in the text and does not start a second part.
    EXPECT_EQ(nv::TaskLogFormatter().format(*trailing), prefix(101) + "%[pid=5001][pname=main]: abc\n");

    auto two_trailing = example("a\nb\n", 102, lg::INFO, 5001);
    // Here the text splits into parts a and b, and the last line carries no break.
    EXPECT_EQ(nv::TaskLogFormatter().format(*two_trailing),
              prefix(102) + "%[part=102.1/2][pid=5001][pname=main]: a\n" + prefix(103) +
                  "%[part=102.2/2][pid=5001][pname=main]: b");
}

TEST(LineFormats, ExceptionTextBecomesPartsOfTheRecord) {
    auto r = example("failed", 200, lg::ERROR, 5002,
                     std::make_exception_ptr(platform::ValueError("bad value\nsecond line of what()")));
    // The exception follows the message as further parts: its type name and what(), split at line
    // breaks, giving three parts numbered 200 to 202.
    EXPECT_EQ(nv::TaskLogFormatter().format(*r),
              prefix(200, "3-ERROR") + "%[part=200.1/3][pid=5002][pname=main]: failed\n" + prefix(201, "3-ERROR") +
                  "%[part=200.2/3][pid=5002][pname=main]: platform::ValueError: bad value\n" +
                  prefix(202, "3-ERROR") + "%[part=200.3/3][pid=5002][pname=main]: second line of what()");

    // A message that already ends in a line break gets no blank line before the traceback.
    auto nl = example("failed\n", 300, lg::ERROR, 5002, std::make_exception_ptr(std::runtime_error("x")));
    // Because the message already ends in a break, the message and the exception text make exactly
    // two lines.
    EXPECT_EQ(nv::ScreenFormatter().format(*nl),
              "2024-05-06T07:08:09: %LOG-ERROR: failed\n2024-05-06T07:08:09: %LOG-ERROR: std::runtime_error: x");

    auto stack = example("here", 400, lg::INFO, 5002);
    // Stack text is split into parts like exception text, and each line keeps its leading spaces.
    stack->stack_info = "Stack (most recent call last):\n  frame";
    EXPECT_EQ(nv::ScreenFormatter().format(*stack),
              "2024-05-06T07:08:09: %LOG-INFO: here\n2024-05-06T07:08:09: %LOG-INFO: Stack (most recent call last):\n"
              "2024-05-06T07:08:09: %LOG-INFO:   frame");

    // An empty stack text is no stack information: one line, no empty second one.
    auto empty_stack = example("here", 410, lg::INFO, 5002);
    empty_stack->stack_info = "";
    EXPECT_EQ(nv::TaskLogFormatter().format(*empty_stack), prefix(410, "6-INFO") + "%[pid=5002][pname=main]: here");
    // The record's message field holds the plain text after formatting.
    EXPECT_EQ(*empty_stack->message, "here");
}

TEST(LineFormats, TwoFormattersShareThePartsAndTheExceptionText) {
    // Counts calls to formatException, which shows whether this formatter computed the exception
    // text itself.
    struct Counting : nv::TaskLogFormatter {
        mutable int calls = 0;
        std::string formatException(const std::exception_ptr& e) const override {
            ++calls;
            return nv::TaskLogFormatter::formatException(e);
        }
    };
    auto r = example("boom", 500, lg::ERROR, 5003, std::make_exception_ptr(std::runtime_error("why")));
    // The coloured screen formatter runs first and leaves the parts and the exception text on the
    // record for the task formatter to reuse.
    const std::string screen = nv::ColouredScreenFormatter().format(*r);
    EXPECT_EQ(screen, "2024-05-06T07:08:09: %LOG-ERROR: " + ESC + "[31mboom" + RESET + "\n" +
                          "2024-05-06T07:08:09: %LOG-ERROR: " + ESC + "[31mstd::runtime_error: why" + RESET);
    Counting task;
    // The reused parts still number 500 and 501, matching the counter primed by example.
    EXPECT_EQ(task.format(*r), prefix(500, "3-ERROR") + "%[part=500.1/2][pid=5003][pname=main]: boom\n" +
                                   prefix(501, "3-ERROR") + "%[part=500.2/2][pid=5003][pname=main]: std::runtime_error: why");
    EXPECT_EQ(task.calls, 0) << "the exception text is computed once, by the first formatter";
}

TEST(LineFormats, ColouredTaskLogColoursEachLineByItself) {
    auto r = example("one\ntwo", 600, lg::ERROR, 5004);
    // ERROR is red (31); each part gets its own colour start and reset, so the prefixes stay
    // uncoloured.
    EXPECT_EQ(nv::ColouredTaskLogFormatter().format(*r),
              prefix(600, "3-ERROR") + "%[part=600.1/2][pid=5004][pname=main]: " + ESC + "[31mone" + RESET + "\n" +
                  prefix(601, "3-ERROR") + "%[part=600.2/2][pid=5004][pname=main]: " + ESC + "[31mtwo" + RESET);
    auto info = example("plain", 700, lg::INFO, 5004);
    // A colour set on the record overrides the level's colour: green gives 32.
    info->set("colour", std::string("green"));
    EXPECT_EQ(nv::ColouredScreenFormatter().format(*info),
              "2024-05-06T07:08:09: %LOG-INFO: " + ESC + "[32mplain" + RESET);
}

TEST(LineFormats, TimeStampIsTheConvertersCalendarTimeWithoutFraction) {
    auto r = example("t", 800, lg::INFO, 5005);
    r->created = kCreated + 0.74;  // 07:08:09.99
    // The seconds are cut, not rounded, so 09.99 still prints as 09.
    EXPECT_EQ(nv::ScreenFormatter().format(*r), "2024-05-06T07:08:09: %LOG-INFO: t");
    const std::tm tm = nv::NorvaneLogFormatter::convert_time(kCreated);
    // tm_year counts years from 1900, and the hour 7 matches the printed text, so this is the
    // calendar time the lines use.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_hour, 7);
}

TEST(LineFormats, EveryFormatterInstallsTheRecordFactory) {
    // Clearing the factory before each construction shows that constructing a formatter alone
    // installs make_norvane_record.
    const auto reset = [] { lg::setLogRecordFactory(nullptr); };
    reset();
    nv::ScreenFormatter();
    EXPECT_EQ(lg::getLogRecordFactory(), &nv::make_norvane_record);
    reset();
    nv::ColouredScreenFormatter();
    EXPECT_EQ(lg::getLogRecordFactory(), &nv::make_norvane_record);
    reset();
    nv::TaskLogFormatter();
    EXPECT_EQ(lg::getLogRecordFactory(), &nv::make_norvane_record);
    reset();
    nv::ColouredTaskLogFormatter();
    EXPECT_EQ(lg::getLogRecordFactory(), &nv::make_norvane_record);
    reset();
    nv::NorvaneLogFormatter("%(message)s");
    EXPECT_EQ(lg::getLogRecordFactory(), &nv::make_norvane_record);
}

TEST(LineFormats, RecordsOfAnotherTypeCannotBeFormatted) {
    lg::RecordArgs a;
    a.name = "x";
    a.level = lg::INFO;
    a.msg = "plain";
    lg::LogRecord plain(a);
    // A plain LogRecord lacks the norvane fields, so format throws TypeError instead of producing
    // a line.
    EXPECT_THROW(nv::ScreenFormatter().format(plain), platform::TypeError);
}

}  // namespace
