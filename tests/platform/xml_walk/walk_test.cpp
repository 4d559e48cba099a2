// The walk over child elements that builds no list, and the name test beside it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xml/xml.hpp"

namespace {

using platform::xml::Document;
using platform::xml::Element;

TEST(XmlWalk, ChildWalkAndNameTestWithoutLists) {
    // The input mixes a comment, text, a processing instruction and elements, some prefixed, one
    // resetting the default namespace and one nested; only the three direct child elements may be
    // visited.
    const Document doc = Document::parse(
        "<r xmlns:a=\"urn:a/b\"><!-- c --><a:one/>text<two xmlns=\"\"/><a:three><x/></a:three><?pi?></r>");
    std::vector<std::string> tags;
    // first_child and next_sibling return an empty optional after the last element, which ends the
    // loop.
    for (auto c = doc.root().first_child(); c; c = c->next_sibling()) tags.push_back(c->tag());
    // Namespaced tags read "{uri}local"; xmlns="" leaves "two" with a bare name.
    EXPECT_EQ(tags, (std::vector<std::string>{"{urn:a/b}one", "two", "{urn:a/b}three"}));
    const Element one = *doc.root().first_child();
    EXPECT_TRUE(one.is("urn:a/b", "one"));
    EXPECT_FALSE(one.is("", "one"));
    // is() compares the whole namespace, so the shorter "urn:a" does not match "urn:a/b".
    EXPECT_FALSE(one.is("urn:a", "one"));
    EXPECT_TRUE(one.next_sibling()->is("", "two"));
    EXPECT_FALSE(one.next_sibling()->is("urn:a/b", "two"));
    EXPECT_EQ(one.first_child(), std::nullopt);
    EXPECT_EQ(one.next_sibling()->next_sibling()->next_sibling(), std::nullopt);
}

}  // namespace
