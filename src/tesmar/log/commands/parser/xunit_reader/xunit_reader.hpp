// The reader of xUnit/JUnit XML reports ("xunit.xml"): the XML becomes a small test model
// (suites of cases, each suite with the result its cases report into), and the model becomes
// the common result tree, one script per suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/xml/xml.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser::xunit_reader {

// A duration in whole seconds; none (nullopt) stays distinct from zero.
using Seconds = std::chrono::seconds;
using Duration = std::optional<Seconds>;
using Text = std::optional<std::string>;

// The duration of a `time` attribute: none for none and for NaN; otherwise the number
// truncated toward zero. Throws platform::ValueError for text that is no number (the empty
// text included), for an infinite number and for one beyond the duration range.
Duration to_timedelta(const Text& val);

// The text form of a duration: "H:MM:SS", from one day on "D day(s), H:MM:SS"; a negative
// duration is a negative day count and a non-negative time of day ("-1 day, 23:59:59").
std::string duration_text(Seconds d);

// An integer attribute: optional white space, sign, decimal digits (single underscores between
// them allowed), optional white space, and nothing else. Throws platform::ValueError.
std::int64_t to_int(std::string_view text);

// ---------------------------------------------------------------------------------------
// The unit-test bases the model derives from: only what the model relies on.

namespace unittest {

// (type name, text) of a failure or error; either may be missing.
using ErrInfo = std::pair<Text, Text>;

class TestCaseBase {
public:
    virtual ~TestCaseBase() = default;
    virtual void setUp() {}
    virtual void tearDown() {}
};

class TestResultBase {
public:
    using Entry = std::pair<const TestCaseBase*, std::string>;

    virtual ~TestResultBase() = default;

    std::int64_t testsRun = 0;
    std::vector<Entry> failures;
    std::vector<Entry> errors;
    std::vector<Entry> skipped;

    virtual void startTest(const TestCaseBase&) { ++testsRun; }
    virtual void stopTest(const TestCaseBase&) {}
    virtual void addSuccess(const TestCaseBase&) {}
    virtual void addSkip(const TestCaseBase& test, std::string reason) { skipped.emplace_back(&test, std::move(reason)); }
    virtual void addError(const TestCaseBase& test, const ErrInfo& err) {
        errors.emplace_back(&test, _exc_info_to_string(err, test));
    }
    virtual void addFailure(const TestCaseBase& test, const ErrInfo& err) {
        failures.emplace_back(&test, _exc_info_to_string(err, test));
    }
    virtual std::string _exc_info_to_string(const ErrInfo& err, const TestCaseBase& test) const = 0;
};

// An ordered container of cases; iterating yields them in the order added.
template <class Case>
class TestSuiteBase {
public:
    virtual ~TestSuiteBase() = default;
    void addTest(std::unique_ptr<Case> test) { tests_.push_back(std::move(test)); }
    std::size_t countTestCases() const { return tests_.size(); }

    class const_iterator {
    public:
        using Inner = typename std::vector<std::unique_ptr<Case>>::const_iterator;
        explicit const_iterator(Inner it) : it_(it) {}
        const Case& operator*() const { return **it_; }
        const Case* operator->() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return it_ == other.it_; }

    private:
        Inner it_;
    };
    const_iterator begin() const { return const_iterator(tests_.begin()); }
    const_iterator end() const { return const_iterator(tests_.end()); }

private:
    std::vector<std::unique_ptr<Case>> tests_;
};

}  // namespace unittest

// ---------------------------------------------------------------------------------------
// The test model

class TestCase;

class TestResult : public unittest::TestResultBase {
public:
    // The present, non-empty items of the pair joined by ": ".
    std::string _exc_info_to_string(const unittest::ErrInfo& err, const unittest::TestCaseBase& test) const override;

    Duration time;  // the suite's duration, set once its cases have reported
};

class TestCase : public unittest::TestCaseBase {
public:
    using TR_CLASS = TestResult;

    TestCase(Text classname, std::string methodname)
        : classname(std::move(classname)), methodname(std::move(methodname)) {}

    std::string str() const;   // "methodname (classname)"
    std::string repr() const;  // "<classname testMethod=methodname>"
    std::size_t hash() const;
    std::string id() const;  // "classname.methodname"

    void seed(std::string result, Text typename_ = std::nullopt, Text message = std::nullopt, Text trace = std::nullopt);

    // Reports the case into `tr` and returns it; without one, into a new TR_CLASS.
    TestResult& run(TestResult& tr) const;
    TestResult run() const;
    void runTest() const { (void)run(); }

    Text _textMessage() const;
    Text alltext() const;
    std::string basename() const;
    bool success() const { return result == "success"; }
    bool skipped() const { return result == "skipped"; }
    bool failed() const { return result == "failure"; }
    bool errored() const { return result == "error"; }
    bool good() const { return skipped() || success(); }
    bool bad() const { return !good(); }
    std::string stdall() const;

    Text classname;
    std::string methodname;
    std::string result;
    Text typename_;  // `typename` (a C++ keyword)
    Text message;
    Text trace;
    Duration time;
    Text stdout_;  // `stdout` and `stderr` (names the C library takes)
    Text stderr_;
};

class TestSuite : public unittest::TestSuiteBase<TestCase> {
public:
    // Reports every case, in order, into `tr`.
    void get_tr(TestResult& tr) const;

    // A property's value, nullptr when the suite has none of that name.
    const std::string* property(std::string_view name) const;
    // Whether the suite has a property of that name, and appending one (false, with nothing
    // added, when it has): constant time, however many properties the suite holds.
    bool has_property(const std::string& name) const;
    bool add_property(std::string name, std::string value);

    // Name -> value, in insertion order, names unique.
    std::vector<std::pair<std::string, std::string>> properties;
    Text stdout_;
    Text stderr_;
    Text name;
    Text package;
    Text timestamp;

private:
    void sync_property_names() const;
    mutable std::unordered_set<std::string> property_names_;  // the names in `properties`
};

// One suite and the result its cases reported into.
using SuitePair = std::pair<std::unique_ptr<TestSuite>, std::unique_ptr<TestResult>>;
using SuitePairs = std::vector<SuitePair>;

// The root element's attributes, the only part of the root that the tree reads.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// The reader

class XunitReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    using TC_CLASS = TestCase;
    using TS_CLASS = TestSuite;
    using TR_CLASS = TestResult;

    // Loads "xunit.xml", builds the model and the tree and runs the base parse, all on the
    // worker pool: each grows with the document, and the loop serves others meanwhile.
    boost::asio::awaitable<void> async_parse() override;

    // Blocking read of "xunit.xml" in the archive's working directory.
    platform::xml::Document get_root() const;

    SuitePairs parse_root(const platform::xml::Element& root) const;
    SuitePair parse_testsuite(const platform::xml::Element& root) const;
    void parse_testcase(const platform::xml::Element& el, TestSuite& ts) const;
    void parse_properties(const platform::xml::Element& el, TestSuite& ts) const;

    // The tree: `summary`, then `meta`, then `scripts`. The model is handed over: each suite
    // is dropped as soon as its script is written, so the model and the whole tree never take
    // memory side by side.
    void organize_result(const Attributes& root, SuitePairs test_suites_obj, const std::string& _format);
    Value _organize_summary(const Attributes& root, const SuitePairs& test_suites_obj) const;
    Value _organize_meta(const Attributes& root, const SuitePairs& test_suites_obj, const std::string& _format) const;
    void _organize_scripts(SuitePairs& test_suites_obj);
    Value _parse_script_meta(const SuitePair& script) const;
    Value _parse_script_sections(const SuitePair& script);
    Value _parse_script_summary(const SuitePair& script) const;
    static Value _init_summary();
};

}  // namespace tesmar::log::commands::parser::xunit_reader
