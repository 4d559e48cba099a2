/*
 * Tests the logging library, which mirrors Python's logging. It covers Formatter's %-style fields
 * with flags, widths and precisions, its exchangeable time converter, and exception and stack text
 * after the message. It also covers level names, the dotted logger hierarchy with levels,
 * propagation and disabling, the process-wide record factory, and StreamHandler writing, locking
 * and error reporting. Records go from a Logger to its handlers and up through its parents while
 * propagate holds. Each handler formats and writes under its own lock and reports failures to
 * standard error instead of throwing. Helpers build a record with fixed identity and time and
 * format it in UTC, so expected outputs are exact.
 */
#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/errors/errors.hpp"
#include "support/log_capture.hpp"

namespace lg = platform::logging;
namespace io = platform::io;

namespace {

std::tm utc(double t) {
    std::tm tm{};
    // floor rounds a fractional time down to its whole second, also before the epoch.
    const std::time_t s = static_cast<std::time_t>(std::floor(t));
    gmtime_r(&s, &tm);
    return tm;
}

// A record with fixed identity and time: 2024-05-06T07:08:09.250 UTC.
lg::LogRecord fixed_record(std::string_view msg = "hello", int level = lg::INFO) {
    // Fields the constructor fills from the clock and the process are overwritten afterwards, so
    // every format below sees fixed numbers.
    lg::RecordArgs a;
    a.name = "app.sub";
    a.level = level;
    a.msg = msg;
    lg::LogRecord r(a);
    r.created = 1714979289.25;
    r.msecs = 250;
    r.process = 4242;
    r.thread = 77;
    r.processName = "MainProcess";
    r.threadName = "MainThread";
    return r;
}

std::string format_with(const std::string& fmt, lg::LogRecord& r, std::optional<std::string> datefmt = std::nullopt) {
    lg::Formatter f(fmt, datefmt);
    // The UTC converter keeps asctime independent of the machine's time zone.
    f.converter = utc;
    return f.format(r);
}

// Replaces the process's standard error for one test.
struct StderrCapture {
    std::shared_ptr<io::StringStream> stream = std::make_shared<io::StringStream>("<stderr>");
    StderrCapture() { io::set_stderr(stream); }
    // Restores standard error with set_stderr(nullptr) when the capture goes out of scope.
    ~StderrCapture() { io::set_stderr(nullptr); }
};

TEST(Formatter, NamedFieldsWithFlagsWidthsAndPercent) {
    struct Case {
        std::string fmt, expected;
    };
    // Worked examples: -8 left-justifies in 8 columns and 8 right-justifies, 03d pads 250 to three
    // digits, and %% is a literal percent. With one decimal, created 1714979289.25 gives .2, since
    // the exact half goes to the even digit. %r quotes like repr, and the default asctime puts a
    // comma before the milliseconds.
    const std::vector<Case> cases = {
        {"%(message)s", "hello"},
        {"%(name)s|%(levelname)s|%(levelno)d", "app.sub|INFO|20"},
        {"[%(levelname)-8s][%(levelname)8s]", "[INFO    ][    INFO]"},
        {"%(msecs)03d %(process)d %(thread)d", "250 4242 77"},
        {"100%% %(processName)s/%(threadName)s", "100% MainProcess/MainThread"},
        {"%(created)f", "1714979289.250000"},
        {"%(created).1f|%(levelno)05d|%(levelno)+d", "1714979289.2|00020|+20"},
        {"%(message).3s|%(message)r", "hel|'hello'"},
        {"%(asctime)s", "2024-05-06 07:08:09,250"},
        {"%(pathname)s %(filename)s %(funcName)s %(lineno)d", "(unknown file) (unknown file) (unknown function) 0"},
    };
    for (const auto& c : cases) {
        lg::LogRecord r = fixed_record();
        EXPECT_EQ(format_with(c.fmt, r), c.expected) << c.fmt;
    }
}

TEST(Formatter, ExtraFieldsAndTheirTextForms) {
    lg::LogRecord r = fixed_record();
    r.set("count", std::int64_t{3});
    r.set("ratio", 0.5);
    r.set("flag", true);
    r.set("nothing", std::monostate{});
    r.set("who", std::string("me"));
    // Extra fields print in Python's str form: the bool prints as True and monostate as None.
    EXPECT_EQ(format_with("%(count)s %(ratio)s %(flag)s %(nothing)s %(who)s %(count)d", r), "3 0.5 True None me 3");
    // Setting an existing field again replaces its value in place.
    r.set("count", std::int64_t{4});  // an existing field keeps its place and takes the new value
    EXPECT_EQ(std::get<std::int64_t>(*r.get("count")), 4);
}

TEST(Formatter, RefusesBadFormatsAndMissingFields) {
    // A format with no fields is refused unless validation is turned off by the fourth argument.
    // The '{' style with %-fields is refused too.
    EXPECT_THROW(lg::Formatter("no fields here"), platform::ValueError);
    EXPECT_NO_THROW(lg::Formatter("no fields here", std::nullopt, '%', false));
    EXPECT_THROW(lg::Formatter("%(name"), platform::ValueError);
    EXPECT_THROW(lg::Formatter("%(name)q"), platform::ValueError);
    EXPECT_THROW(lg::Formatter("%s"), platform::ValueError);
    EXPECT_THROW(lg::Formatter("%(message)s", std::nullopt, '{'), platform::ValueError);

    lg::LogRecord r = fixed_record();
    try {
        // A field missing from the record is found only at format time, and it raises KeyError
        // with this exact text.
        format_with("%(message)s %(absent)s", r);
        FAIL() << "no error";
    } catch (const platform::KeyError& e) {
        EXPECT_STREQ(e.what(), "Formatting field not found in record: 'absent'");
    }
    // A %d conversion on a string field raises TypeError.
    EXPECT_THROW(format_with("%(name)d", r), platform::TypeError);
}

TEST(Formatter, TimeWithDateFormatAndExchangeableConverter) {
    lg::LogRecord r = fixed_record();
    lg::Formatter f("%(asctime)s", "%Y-%m-%dT%H:%M:%S");
    EXPECT_TRUE(f.usesTime());
    f.converter = utc;
    // formatTime with an explicit date format appends no milliseconds.
    EXPECT_EQ(f.formatTime(r, f.datefmt()), "2024-05-06T07:08:09");
    f.converter = [](double) {
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0, so 99 and 11 mean December 1999.
        tm.tm_year = 99;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 59;
        return tm;
    };
    EXPECT_EQ(f.format(r), "1999-12-31T23:59:59");
    // usesTime is true only when the format names asctime.
    EXPECT_FALSE(lg::Formatter("%(message)s").usesTime());
}

TEST(Formatter, ExceptionAndStackFollowTheMessage) {
    lg::LogRecord r = fixed_record("failed");
    r.exc_info = std::make_exception_ptr(platform::ValueError("bad value"));
    lg::Formatter f("%(levelname)s %(message)s");
    // The exception text follows the message on a new line, as the type name, a colon and what().
    EXPECT_EQ(f.format(r), "INFO failed\nplatform::ValueError: bad value");
    // The exception text is kept on the record and reused.
    EXPECT_EQ(r.exc_text, "platform::ValueError: bad value");
    // Once exc_text is set, format reuses it instead of describing exc_info again.
    r.exc_text = "cached text";
    r.stack_info = "Stack (most recent call last):\n  here";
    EXPECT_EQ(f.format(r), "INFO failed\ncached text\nStack (most recent call last):\n  here");
    r.stack_info = "";  // an empty stack text adds nothing
    EXPECT_EQ(f.format(r), "INFO failed\ncached text");

    lg::LogRecord ends_nl = fixed_record("line\n");
    ends_nl.exc_info = std::make_exception_ptr(std::runtime_error("x"));
    // A message that already ends in a newline gets no second one before the exception text.
    EXPECT_EQ(lg::Formatter("%(message)s").format(ends_nl), "line\nstd::runtime_error: x");
}

TEST(Formatter, DescribesAnyException) {
    EXPECT_EQ(lg::describe_exception(std::make_exception_ptr(std::out_of_range("idx"))), "std::out_of_range: idx");
    // An exception that is not a std::exception is described by its type name alone, and a null
    // pointer by None.
    EXPECT_EQ(lg::describe_exception(std::make_exception_ptr(42)), "int");
    EXPECT_EQ(lg::describe_exception(nullptr), "None");
}

TEST(Levels, NamesAndNumbers) {
    EXPECT_EQ(lg::getLevelName(lg::WARNING), "WARNING");
    EXPECT_EQ(lg::getLevelName(35), "Level 35");
    // Registers the name both ways, so levelNumber finds 5 from "TRACE".
    lg::addLevelName(5, "TRACE");
    EXPECT_EQ(lg::getLevelName(5), "TRACE");
    EXPECT_EQ(lg::levelNumber("TRACE"), 5);
    EXPECT_EQ(lg::levelNumber("NOPE"), std::nullopt);
}

TEST(Loggers, HierarchyLevelsAndPropagation) {
    lg::Logger& c = lg::getLogger("hier.b.c");
    lg::Logger& root = lg::getLogger("");
    EXPECT_EQ(&root, &lg::getLogger("root"));
    // While no intermediate logger exists, a dotted name hangs directly from root.
    EXPECT_EQ(c.parent(), &root);
    lg::Logger& b = lg::getLogger("hier.b");
    // Creating hier.b later re-parents the existing hier.b.c below it.
    EXPECT_EQ(c.parent(), &b) << "a logger made later slots in between";
    EXPECT_EQ(b.parent(), &root);
    lg::Logger& top = lg::getLogger("hier");
    EXPECT_EQ(b.parent(), &top);
    EXPECT_EQ(c.parent(), &b);
    EXPECT_EQ(&lg::getLogger("hier.b.c"), &c);

    top.setLevel(lg::ERROR);
    // c and b are still NOTSET here, so the effective level comes from the nearest set ancestor,
    // which is top at ERROR.
    EXPECT_EQ(c.getEffectiveLevel(), lg::ERROR);
    EXPECT_FALSE(c.isEnabledFor(lg::WARNING));
    b.setLevel(lg::DEBUG);
    EXPECT_TRUE(c.isEnabledFor(lg::DEBUG));

    test_support::LogCapture at_top("hier", lg::DEBUG);
    test_support::LogCapture at_b("hier.b", lg::DEBUG);
    c.info("one");
    EXPECT_EQ(at_b.messages(), std::vector<std::string>{"one"});
    EXPECT_EQ(at_top.messages(), std::vector<std::string>{"one"});
    // With b not propagating, b's own handlers still get "two", but nothing passes on up to top.
    b.propagate = false;
    c.info("two");
    b.propagate = true;
    EXPECT_EQ(at_top.messages(), std::vector<std::string>{"one"});
    EXPECT_EQ(at_b.records().back().name, "hier.b.c");

    // A handler's own level filters what reaches it.
    at_b.handler()->setLevel(lg::WARNING);
    c.info("quiet");
    c.warning("loud");
    EXPECT_EQ(at_b.messages().back(), "loud");
    // A disabled logger drops records before any handler or parent sees them.
    c.disabled = true;
    c.error("disabled");
    c.disabled = false;
    EXPECT_FALSE(at_top.contains("disabled"));
}

TEST(Loggers, ExtraFieldsAndExceptions) {
    test_support::LogCapture cap("extra.test");
    lg::Logger& log = lg::getLogger("extra.test");
    struct Seen : lg::Handler {
        std::string colour;
        void emit(lg::LogRecord& r) override {
            if (auto* v = r.get("colour")) colour = std::get<std::string>(*v);
        }
    };
    auto seen = std::make_shared<Seen>();
    log.addHandler(seen);
    // Extra fields arrive as a map. The name "message" is reserved, so using it throws KeyError.
    log.log(lg::INFO, "coloured", {{"colour", std::string("red")}});
    EXPECT_EQ(seen->colour, "red");
    EXPECT_THROW(log.log(lg::INFO, "x", {{"message", std::string("no")}}), platform::KeyError);
    log.removeHandler(seen);

    try {
        throw platform::NotFoundError("no such archive");
    } catch (...) {
        // Called inside a catch block without an explicit exception, it records the exception
        // currently being handled.
        log.exception(lg::ERROR, "lookup failed");
    }
    log.exception(lg::WARNING, "none attached", nullptr);
    auto recs = cap.records();
    // The call that threw KeyError made no record, so three remain, and the explicit nullptr
    // leaves exc_text empty.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].message, "lookup failed");
    EXPECT_EQ(recs[1].levelno, lg::ERROR);
    EXPECT_EQ(recs[1].exc_text, "platform::NotFoundError: no such archive");
    EXPECT_EQ(recs[2].exc_text, "");
}

TEST(Loggers, LastResortWritesWarningsToCurrentStderr) {
    StderrCapture err;
    lg::Logger& lonely = lg::getLogger("lonely.logger");
    // No handler lies on this logger's path, so the last-resort handler writes WARNING and above,
    // as the bare message, to standard error as it is at the time of the call.
    lonely.propagate = false;
    lonely.info("not shown");
    lonely.warning("shown");
    EXPECT_EQ(err.stream->str(), "shown\n");
}

TEST(Loggers, RecordFactoryIsProcessWide) {
    // The counter is static so the captureless lambda below can reach it.
    static int made = 0;
    struct Mine : lg::LogRecord {
        using lg::LogRecord::LogRecord;
    };
    // The factory is process-wide, so the old one is saved and put back for later tests.
    const lg::RecordFactory before = lg::getLogRecordFactory();
    lg::setLogRecordFactory([](const lg::RecordArgs& a) -> std::unique_ptr<lg::LogRecord> {
        ++made;
        return std::make_unique<Mine>(a);
    });
    struct Check : lg::Handler {
        bool mine = false;
        void emit(lg::LogRecord& r) override { mine = dynamic_cast<Mine*>(&r) != nullptr; }
    };
    auto check = std::make_shared<Check>();
    lg::Logger& log = lg::getLogger("factory.test");
    log.setLevel(lg::DEBUG);
    log.addHandler(check);
    log.debug("x");
    EXPECT_TRUE(check->mine);
    EXPECT_EQ(made, 1);
    lg::setLogRecordFactory(before);
    log.debug("y");
    EXPECT_FALSE(check->mine);
    log.removeHandler(check);
}

TEST(StreamHandler, WritesEachRecordWithLineEndAndFlushes) {
    auto out = std::make_shared<io::StringStream>();
    auto h = std::make_shared<lg::StreamHandler>(out);
    h->setFormatter(std::make_shared<lg::Formatter>("%(levelname)s:%(message)s"));
    lg::Logger& log = lg::getLogger("stream.handler");
    log.setLevel(lg::DEBUG);
    log.addHandler(h);
    log.info("a");
    log.error("b\nc");
    log.removeHandler(h);
    EXPECT_EQ(out->str(), "INFO:a\nERROR:b\nc\n");
    // One flush per record: two records give two flushes.
    EXPECT_EQ(out->flushes(), 2);

    // Without a stream: standard error as it is at construction; without a formatter: the
    // message alone.
    StderrCapture err;
    lg::StreamHandler plain;
    // A StreamHandler built without a stream takes standard error as it stands at construction.
    EXPECT_EQ(plain.stream(), err.stream);
    lg::LogRecord r = fixed_record("just this");
    plain.handle(r);
    EXPECT_EQ(err.stream->str(), "just this\n");
}

TEST(StreamHandler, LockIsReentrant) {
    lg::StreamHandler h(std::make_shared<io::StringStream>());
    h.acquire();
    // The lock is recursive, so the thread that called acquire can take it again.
    EXPECT_TRUE(h.lock().try_lock());
    h.lock().unlock();
    h.flush();  // takes the lock again on the same thread
    h.release();
}

TEST(StreamHandler, BadRecordsGoToTheErrorPathAndLoggingGoesOn) {
    StderrCapture err;
    auto out = std::make_shared<io::StringStream>();
    auto h = std::make_shared<lg::StreamHandler>(out);
    h->set_name("console");
    h->setFormatter(std::make_shared<lg::Formatter>("%(message)s %(user)s"));
    lg::Logger& log = lg::getLogger("error.path");
    log.setLevel(lg::DEBUG);
    log.propagate = false;
    log.addHandler(h);
    // The second record lacks the user field. Its failure goes to standard error in the four-line
    // block below, and the third record is still written.
    log.log(lg::INFO, "first", {{"user", std::string("ann")}});
    EXPECT_NO_THROW(log.info("second lacks the field"));
    log.log(lg::INFO, "third", {{"user", std::string("bob")}});
    log.removeHandler(h);
    EXPECT_EQ(out->str(), "first ann\nthird bob\n");
    EXPECT_EQ(err.stream->str(),
              "--- Logging error ---\n"
              "platform::KeyError: Formatting field not found in record: 'user'\n"
              "Logger: error.path, level INFO, handler 'console'\n"
              "Message: 'second lacks the field'\n");
}

TEST(StreamHandler, FailingStreamIsReportedNotThrown) {
    struct Broken : io::Stream {
        std::string name_ = "<broken>";
        // Every write throws, so handle must catch the error and report it instead of passing it
        // on.
        void write(std::string_view) override { throw platform::OSError("[Errno 5] Input/output error"); }
        const std::string& name() const override { return name_; }
    };
    StderrCapture err;
    lg::StreamHandler h(std::make_shared<Broken>());
    lg::LogRecord r = fixed_record();
    EXPECT_NO_THROW(h.handle(r));
    EXPECT_NE(err.stream->str().find("platform::OSError: [Errno 5] Input/output error"), std::string::npos);

    // A failing standard error itself is swallowed: nothing escapes.
    io::set_stderr(std::make_shared<Broken>());
    EXPECT_NO_THROW(h.handle(r));
}

}  // namespace
