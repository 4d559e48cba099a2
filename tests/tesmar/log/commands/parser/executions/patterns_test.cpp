/*
 * Checks that the three Pattern matchers of the executions parser agree with Python's re on a
 * fixed table of inputs. Each case names one line and the groups each expression should give, or
 * none where that expression must not match. The single test feeds every case to pattern_command,
 * pattern_config_ping and pattern_ping_ip in turn, so one row also checks that the other two stay
 * silent. The rows probe the end anchor (a final "\n" passes, a trailing blank or extra text
 * fails), doubled blanks, colons inside the device, multi-byte text and repeated banners on one
 * line.
 */
#include "tesmar/log/commands/parser/executions/executions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"

namespace parser = tesmar::log::commands::parser;
using parser::Groups;
using parser::Pattern;

namespace {

// One row of the table: an input line and the expected result of each expression, where
// std::nullopt means that expression gives no match for the whole text.
struct PatternCase {
    std::string text;
    // Only the ping expression yields a single "ip" group; the other two yield "device" and
    // "execute_type", and pattern_command adds "title".
    std::optional<Groups> command;
    std::optional<Groups> config_ping;
    std::optional<Groups> ping_ip;
};

// Groups that Python's re gives for the three expressions (computed once with CPython 3.11).
const std::vector<PatternCase> kPatternCases = {
    {"+++ edge1: executing command 'show clock' +++", Groups{{"device", "edge1"}, {"execute_type", "executing"}, {"title", "show clock"}}, std::nullopt, std::nullopt},
    {"+++ edge1: execute command 'show clock' +++", Groups{{"device", "edge1"}, {"execute_type", "execute"}, {"title", "show clock"}}, std::nullopt, std::nullopt},
    {"+++ edge1: configure command 'hostname x' +++", Groups{{"device", "edge1"}, {"execute_type", "configure"}, {"title", "hostname x"}}, std::nullopt, std::nullopt},
    {"+++ edge1: config +++", std::nullopt, Groups{{"device", "edge1"}, {"execute_type", "config"}}, std::nullopt},
    {"+++ edge1: ping +++", std::nullopt, Groups{{"device", "edge1"}, {"execute_type", "ping"}}, std::nullopt},
    {"+++ edge1 with some words: executing command 'a' +++", Groups{{"device", "edge1"}, {"execute_type", "executing"}, {"title", "a"}}, std::nullopt, std::nullopt},
    {"+++ r1(alias): foo: executing command 'x: executing command 'y' +++", Groups{{"device", "r1(alias):"}, {"execute_type", "executing"}, {"title", "y"}}, std::nullopt, std::nullopt},
    {"+++ r1: executing command '' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1: executing command ''' +++", Groups{{"device", "r1"}, {"execute_type", "executing"}, {"title", "'"}}, std::nullopt, std::nullopt},
    {"+++ r1: executing command 'a' +++ ", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1: executing command 'a' +++\n", Groups{{"device", "r1"}, {"execute_type", "executing"}, {"title", "a"}}, std::nullopt, std::nullopt},
    {"+++ r1: executing command 'a\nb' +++", Groups{{"device", "r1"}, {"execute_type", "executing"}, {"title", "a\nb"}}, std::nullopt, std::nullopt},
    {"+++ r1\n: executing command 'a' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1 x\ny: executing command 'a' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1: executing  command 'a' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ :: executing command 'a' +++", Groups{{"device", ":"}, {"execute_type", "executing"}, {"title", "a"}}, std::nullopt, std::nullopt},
    {"+++ : executing command 'a' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ a:b: executing command 'c' +++", Groups{{"device", "a:b"}, {"execute_type", "executing"}, {"title", "c"}}, std::nullopt, std::nullopt},
    {"+++ a:b:: executing command 'c' +++", Groups{{"device", "a:b:"}, {"execute_type", "executing"}, {"title", "c"}}, std::nullopt, std::nullopt},
    {"+++ dev: executing command 'show' +++ extra", std::nullopt, std::nullopt, std::nullopt},
    {"++ dev: executing command 'show' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++  dev: executing command 'show' +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ d\xc3""\xa9""v\xc2""\xa0""x: execute command 'caf\xc3""\xa9""' +++", Groups{{"device", "d\xc3""\xa9""v"}, {"execute_type", "execute"}, {"title", "caf\xc3""\xa9"""}}, std::nullopt, std::nullopt},
    {"+++ d\xe2""\x80""\xa8""ev: execute command 'x' +++", Groups{{"device", "d"}, {"execute_type", "execute"}, {"title", "x"}}, std::nullopt, std::nullopt},
    {"+++ dev: executing command 'a' +++ : execute command 'b' +++", Groups{{"device", "dev:"}, {"execute_type", "execute"}, {"title", "b"}}, std::nullopt, std::nullopt},
    {"+++ r1: config +++\n", std::nullopt, Groups{{"device", "r1"}, {"execute_type", "config"}}, std::nullopt},
    {"+++ r1: ping +++ ", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1:: ping +++", std::nullopt, Groups{{"device", "r1:"}, {"execute_type", "ping"}}, std::nullopt},
    {"+++ r1 : ping +++", std::nullopt, Groups{{"device", "r1"}, {"execute_type", "ping"}}, std::nullopt},
    {"+++ r1 x\n: ping +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1\n: ping +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ : ping +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ x: ping: config +++", std::nullopt, Groups{{"device", "x:"}, {"execute_type", "config"}}, std::nullopt},
    {"+++ r1: configure +++", std::nullopt, std::nullopt, std::nullopt},
    {"+++ r1 some text: config +++", std::nullopt, Groups{{"device", "r1"}, {"execute_type", "config"}}, std::nullopt},
    {"Target IP address: 10.0.0.1", std::nullopt, std::nullopt, Groups{{"ip", "10.0.0.1"}}},
    {"Target IP address: 10.0.0.1\n", std::nullopt, std::nullopt, Groups{{"ip", "10.0.0.1"}}},
    {"Target IP address: 10.0.0.1 x", std::nullopt, std::nullopt, std::nullopt},
    {"Target IP address: ", std::nullopt, std::nullopt, std::nullopt},
    {"Target IP address: ...", std::nullopt, std::nullopt, Groups{{"ip", "..."}}},
    {"Target IP address: \xd9""\xa1""\xd9""\xa2"".\xd9""\xa3""", std::nullopt, std::nullopt, Groups{{"ip", "\xd9""\xa1""\xd9""\xa2"".\xd9""\xa3"""}}},
    {"Target IP address: 1\xc2""\xb2""", std::nullopt, std::nullopt, std::nullopt},
    {"Target IP address:  10.0.0.1", std::nullopt, std::nullopt, std::nullopt},
    {"target IP address: 10.0.0.1", std::nullopt, std::nullopt, std::nullopt},
};

}  // namespace

// Rows are compared as optional Groups, so a wrong group value and a match that should not happen
// both fail the same EXPECT_EQ.
TEST(Pattern, MatchesAsTheExpressionsDo) {
    // All rows share one test, so each expectation streams the input text to tell which row
    // failed.
    for (const PatternCase& c : kPatternCases) {
        EXPECT_EQ(Pattern::pattern_command.match(c.text), c.command) << c.text;
        EXPECT_EQ(Pattern::pattern_config_ping.match(c.text), c.config_ping) << c.text;
        EXPECT_EQ(Pattern::pattern_ping_ip.match(c.text), c.ping_ip) << c.text;
    }
    // The stored expression keeps Python's named-group syntax "(?P<ip>...)", pinned here as
    // written; the "ip" rows above show that a bare run of dots is accepted while a blank before
    // the address, trailing text or a lower-case "target" are not.
    EXPECT_EQ(Pattern::pattern_ping_ip.expression, R"(^Target IP address: (?P<ip>[\d\.]+)$)");
}
