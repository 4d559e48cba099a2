#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/space.hpp"

namespace {

using platform::text::split;
using platform::text::strip;

TEST(Space, StripRemovesPythonWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n", ""},
        {"  a b  ", "a b"},
        {"\x1c" "x\x1f", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},            // no-break space, ideographic space
        {"\xe2\x80\x80x\xe2\x80\xa9", "x"},        // en quad, paragraph separator
        {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},  // letters that are not spaces stay
        {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},        // zero-width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(strip(c.in)), c.out) << c.in;
}

TEST(Space, SplitGivesTheWordsBetweenRuns) {
    EXPECT_EQ(split("  /data/tests/login.py -k  fast\n"),
              (std::vector<std::string_view>{"/data/tests/login.py", "-k", "fast"}));
    EXPECT_TRUE(split(" \t ").empty());
    EXPECT_EQ(split("a\xc2\xa0" "b"), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
