/*
 * Checks the fields a NorvaneLogRecord derives when it is made: application and message names from
 * the logger name, a severity from the level, host and process identity, and tags. It also checks
 * how a multi-line message is split into parts that draw extra sequence numbers, and how the
 * sequence counter behaves. The counter restarts in a forked child and never hands out the same
 * number twice across threads. Records come from make_record, and part_messages collects the
 * message of each part an iteration yields.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors/errors.hpp"
#include "platform/proc/proc.hpp"
#include "test_util.hpp"

using namespace norvane_test;

namespace {

// Each row pins one naming rule. "tesmar.qelvo.other" yields QELVO, but
// "tesmar.qelvo.testscript.demo" yields SCRIPT. Under "tesmar.log.tcl." the part after the prefix
// becomes the message name, so a trailing dot gives an empty one. "tesmar." gives an empty
// application name. Upper-casing follows full Unicode rules, so one character can become two.
TEST(NorvaneRecord, ApplicationNamesMessageNamesAndSeverities) {
    struct Case {
        const char* logger;
        const char* appname;
        const char* msgname;  // at level WARNING
    };
    const std::vector<Case> cases = {
        {"tesmar.log.norvane", "LOG", "WARNING"},
        {"tesmar.qelvo.testscript.demo", "SCRIPT", "WARNING"},
        {"tesmar.log.tcl.mylib.port", "TCL", "MYLIB"},
        {"tesmar.log.tcl.", "TCL", ""},
        {"__main__", "SCRIPT", "WARNING"},
        {"regression.suite.case", "SUITE", "WARNING"},
        {"pelk_shared.lib.x", "LIB", "WARNING"},
        {"norvane_shared.conn", "CONN", "WARNING"},
        {"mylib.sub", "MYLIB", "WARNING"},
        {"root", "ROOT", "WARNING"},
        {"tesmar", "TESMAR", "WARNING"},
        {"tesmar.", "", "WARNING"},
        {"tesmar.qelvo.other", "QELVO", "WARNING"},
        // Upper case as Unicode has it.
        {"tesmar.stra\u00dfe.x", "STRASSE", "WARNING"},
        {"\u0131o.x", "IO", "WARNING"},
        {"\u0130zmir", "\u0130ZMIR", "WARNING"},
        {"tesmar.log.tcl.gro\u00df", "TCL", "GROSS"},
    };
    for (const auto& c : cases) {
        auto r = make_record(c.logger, lg::WARNING, "m");
        EXPECT_EQ(r->norvane_appname, c.appname) << c.logger;
        EXPECT_EQ(r->norvane_msgname, c.msgname) << c.logger;
        // WARNING maps to severity 4 whatever the logger.
        EXPECT_EQ(r->norvane_sev, 4) << c.logger;
    }
    // Level 5 gains a name, which becomes its message name. Its severity is 6, the same as the
    // unnamed level 37 below and the same as INFO.
    lg::addLevelName(5, "TRACE");
    EXPECT_EQ(make_record("x", 5, "m")->norvane_sev, 6);
    EXPECT_EQ(make_record("x", 5, "m")->norvane_msgname, "TRACE");
    const std::vector<std::pair<int, int>> sev = {{lg::DEBUG, 7}, {lg::INFO, 6}, {lg::WARNING, 4}, {lg::ERROR, 3},
                                                  {lg::CRITICAL, 2}, {37, 6}};
    for (auto [level, s] : sev) EXPECT_EQ(make_record("x", level, "m")->norvane_sev, s) << level;
    // The severity table runs from EMERGENCY down to DEBUG, which has severity 7.
    EXPECT_EQ(nv::NORVANE_MSG_SEV_MAP.front().first, "EMERGENCY");
    EXPECT_EQ(nv::NORVANE_MSG_SEV_MAP.back(), std::make_pair(std::string_view("DEBUG"), 7));
}

TEST(NorvaneRecord, IdentityHostAndTags) {
    auto r = make_record("tesmar.log.norvane", lg::INFO, "m");
    EXPECT_EQ(r->hostname, platform::proc::hostname());
    EXPECT_EQ(r->process, ::getpid());
    EXPECT_EQ(r->processName, "MainProcess");
    EXPECT_EQ(r->threadName, "MainThread");
    // Runs only when the process has a single thread, because the tid and tname tags appear
    // whenever any second thread is alive.
    if (platform::proc::thread_count() == 1) {
        EXPECT_EQ(r->tags.str(), "%[pid=" + std::to_string(::getpid()) + "][pname=MainProcess]: ");
    }

    // While a second thread lives, records of every thread carry the thread keys.
    std::atomic<bool> stop{false};
    // The thread spins until told to stop, so it is still alive when the record below is made.
    std::thread other([&] {
        while (!stop) std::this_thread::yield();
    });
    auto threaded = make_record("tesmar.log.norvane", lg::INFO, "m");
    stop = true;
    other.join();
    EXPECT_EQ(threaded->tags.str(), "%[pid=" + std::to_string(::getpid()) + "][pname=MainProcess][tid=" +
                                        std::to_string(::gettid()) + "][tname=MainThread]: ");
}

// str sorts the keys byte by byte, so "Zed" comes before "part" because upper-case letters sort
// first. Iteration, by contrast, keeps insertion order. An empty mapping gives an empty string
// with no prefix or colon.
TEST(NorvaneRecord, TagsTextSortsKeysAndCopiesShallowly) {
    nv::NorvaneLogTags t;
    EXPECT_EQ(t.str(), "");
    t.set("pname", std::string("main"));
    t.set("pid", std::int64_t{4242});
    EXPECT_EQ(t.str(), "%[pid=4242][pname=main]: ");
    nv::NorvaneLogTags c = t.copy();
    c.set("part", std::string("40.2/3"));
    c.set("Zed", std::string("z"));
    EXPECT_EQ(c.str(), "%[Zed=z][part=40.2/3][pid=4242][pname=main]: ");
    EXPECT_EQ(t.str(), "%[pid=4242][pname=main]: ") << "the copy is a new mapping";
    EXPECT_EQ(t.begin()->first, "pname") << "the mapping keeps insertion order";
}

// Iterating a record yields either the record itself or its parts, and this collects each yielded
// message.
std::vector<std::string> part_messages(nv::NorvaneLogRecord& r) {
    std::vector<std::string> out;
    for (lg::LogRecord& p : r) out.push_back(*p.message);
    return out;
}

// A message with no break, or with only one trailing break, yields the record itself and leaves
// parts unset. Otherwise every break splits the message, including \r\n as one break, a lone \r,
// \v, \f, the bytes 0x1c to 0x1e, and the UTF-8 encodings of NEL, LINE SEPARATOR and PARAGRAPH
// SEPARATOR. An empty line between two breaks becomes an empty part.
TEST(NorvaneRecord, IterationSplitsAtEveryLineBreak) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // empty: the record itself
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"abc", {}},
        {"abc\n", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        auto r = make_record("x", lg::INFO, c.text);
        r->message = c.text;
        std::vector<lg::LogRecord*> yielded;
        for (lg::LogRecord& p : *r) yielded.push_back(&p);
        if (c.lines.empty()) {
            ASSERT_EQ(yielded.size(), 1u) << c.text;
            EXPECT_EQ(yielded[0], r.get());
            EXPECT_EQ(*r->message, c.text) << "a trailing break stays";
            EXPECT_FALSE(r->parts.has_value());
        } else {
            EXPECT_EQ(part_messages(*r), c.lines);
        }
    }
}

// With n as the record's own number, the three parts get n, n+1 and n+2. Only two new numbers are
// drawn, so the next record gets n+3. Each part tag reads "number.index/count", for example
// "n.2/3". Extra fields, the application name and the level are copied to every part, and the
// record's own tags get no "part" key.
TEST(NorvaneRecord, PartsTakeConsecutiveNumbersOnceAndAreCached) {
    auto r = make_record("tesmar.log.norvane", lg::ERROR, "");
    r->message = "one\ntwo\nthree";
    r->set("colour", std::string("red"));
    const std::int64_t n = r->seqnum;
    std::vector<std::int64_t> nums;
    std::vector<std::string> part_tags;
    for (lg::LogRecord& l : *r) {
        auto& p = dynamic_cast<nv::NorvaneLogRecordPart&>(l);
        nums.push_back(p.seqnum);
        part_tags.push_back(std::get<std::string>(*p.tags.get("part")));
        EXPECT_EQ(std::get<std::string>(*p.get("colour")), "red") << "extra fields are copied";
        EXPECT_EQ(p.norvane_appname, "LOG");
        EXPECT_EQ(p.levelno, lg::ERROR);
    }
    EXPECT_EQ(nums, (std::vector<std::int64_t>{n, n + 1, n + 2}));
    const std::string s = std::to_string(n);
    EXPECT_EQ(part_tags, (std::vector<std::string>{s + ".1/3", s + ".2/3", s + ".3/3"}));
    EXPECT_FALSE(r->tags.contains("part")) << "the record's own tags stay";
    EXPECT_EQ(make_record("x", lg::INFO, "next")->seqnum, n + 3);

    // A second iteration yields the same parts and draws nothing, even with a new message.
    const lg::LogRecord* first = &*r->begin();
    r->message = "changed\nlines";
    std::vector<std::string> again = part_messages(*r);
    EXPECT_EQ(again, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(&*r->begin(), first);
    EXPECT_EQ(make_record("x", lg::INFO, "next")->seqnum, n + 4);
}

// The message was never assigned on this record, so begin has nothing to split and throws
// KeyError.
TEST(NorvaneRecord, IteratingWithoutMessageFails) {
    auto r = make_record("x", lg::INFO, "m");
    EXPECT_THROW(r->begin(), platform::KeyError);
}

// The child's first two records get 0 and 1, so its counter starts again from zero. The parent's
// next record gets before+1, so the child's draws did not move the parent's count.
TEST(NorvaneRecord, ForkedChildCountsFromZero) {
    const auto before = make_record("x", lg::INFO, "m")->seqnum;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = platform::proc::fork([&] {
        const auto first = make_record("x", lg::INFO, "c")->seqnum;
        const auto second = make_record("x", lg::INFO, "c")->seqnum;
        const std::string s = std::to_string(first) + "," + std::to_string(second);
        (void)!::write(fds[1], s.data(), s.size());
        return 0;
    });
    ::close(fds[1]);
    // Zero-filled, and at most 63 bytes are read, so the text stays terminated for EXPECT_STREQ.
    char buf[64] = {};
    (void)!::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    EXPECT_EQ(platform::proc::wait_child(child), 0);
    EXPECT_STREQ(buf, "0,1");
    EXPECT_EQ(make_record("x", lg::INFO, "m")->seqnum, before + 1);
}

// Four threads draw 2000 numbers each. Each thread sees its own numbers rise, no number appears
// twice, and the 8000 numbers span exactly max minus min = 7999, so there are no gaps.
TEST(NorvaneRecord, DrawsAreUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<std::int64_t>> seen(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(nv::LOG_SEQUENCE_COUNTER().draw(::getpid()));
        });
    for (auto& t : ts) t.join();
    std::vector<std::int64_t> all;
    for (auto& v : seen) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back() - all.front(), kThreads * kEach - 1);
}

}  // namespace
