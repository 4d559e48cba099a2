/*
 * Tests the XML reader, where Document::parse and Document::load_file build a tree whose Element
 * handles answer tag, attribute, text and navigation queries through slash paths (find, find_all)
 * and XPath. Most tests parse the shared robot-style sample kRobot, which places messages at
 * several depths so each query's reach can be checked exactly. Failures are checked by exception
 * type: ParseError for bad or refused input, ValueError for bad queries, KeyError for a missing
 * required attribute, and NotFoundError or OSError for files. Further tests pin size and depth
 * limits, entity refusal, and that Elements and Documents stay usable after their document or
 * thread is gone.
 */
#include "platform/xml/xml.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using platform::xml::Document;
using platform::xml::Element;

namespace {

// Of its seven msg elements only three lie exactly at suite/test/kw/msg. The rest are one level
// deeper, in a nested suite, or directly under a test, so tests can tell direct-child steps from
// descendant searches. The WARN message is empty and the DEBUG one is CDATA holding markup
// characters.
const char* kRobot = R"(<?xml version="1.0" encoding="UTF-8"?>
<robot generator="x">
  <suite id="s1" name="Top">
    <test id="s1-t1" name="First">
      <kw name="Log">
        <msg timestamp="20240305 09:12:41.000" level="INFO">one</msg>
        <kw name="Inner"><msg timestamp="t" level="INFO">nested keyword</msg></kw>
        <msg timestamp="20240305 09:12:42.000" level="WARN"></msg>
      </kw>
      <msg timestamp="t" level="INFO">outside a keyword</msg>
    </test>
    <suite id="s1-s1"><test id="s1-s1-t1"><kw name="Log"><msg timestamp="t" level="INFO">nested suite</msg></kw></test></suite>
    <test id="s1-t2" name="Second">
      <kw name="Log"><msg timestamp="t3" level="DEBUG"><![CDATA[a <b> & c]]></msg></kw>
    </test>
  </suite>
</robot>
)";

// A private directory, removed with everything in it.
using testsupport::TempDir;

}  // namespace

TEST(Xml, PathSelectsDirectChildrenInDocumentOrder) {
    const Document doc = Document::parse(kRobot);
    const Element root = doc.root();
    EXPECT_EQ(root.tag(), "robot");
    const auto msgs = root.find_all("suite/test/kw/msg");
    ASSERT_EQ(msgs.size(), 3u);  // nested keyword, nested suite and bare test messages are not reached
    EXPECT_EQ(msgs[0].text(), "one");
    EXPECT_EQ(msgs[0].attribute("timestamp"), "20240305 09:12:41.000");
    EXPECT_EQ(msgs[1].attribute("level"), "WARN");
    EXPECT_EQ(msgs[1].text(), std::nullopt);  // no text is not the empty text
    // CDATA content comes back verbatim, with "<b>" and "&" not treated as markup.
    EXPECT_EQ(msgs[2].text(), "a <b> & c");

    const Element kw = *msgs[2].parent();
    EXPECT_EQ(kw.tag(), "kw");
    EXPECT_EQ(kw.parent()->attribute("id"), "s1-t2");
    EXPECT_EQ(root.parent(), std::nullopt);
    // The two handles were obtained separately but name the same kw node, so they compare equal.
    EXPECT_EQ(*msgs[0].parent(), *msgs[1].parent());

    // "*" matches any direct child: the two tests and the nested suite s1-s1, which gives 3.
    EXPECT_EQ(root.find_all("suite/*").size(), 3u);
    // "." steps stay on the current element, so this equals "suite/test" and yields the two direct
    // tests.
    EXPECT_EQ(root.find_all("./suite/./test").size(), 2u);
    // find returns the first match in document order, and nullopt when some step finds nothing.
    EXPECT_EQ(root.find("suite/test")->attribute("name"), "First");
    EXPECT_EQ(root.find("nothing/here"), std::nullopt);
}

TEST(Xml, AttributesAndText) {
    const Document doc =
        Document::parse(R"(<r xmlns:p="urn:p" b="2" a="1" p:c="3">lead<!-- skipped -->ing &amp; &#65;<x/>tail</r>)");
    const Element r = doc.root();
    // text() joins the character data before the first child element. The comment is dropped,
    // &amp; becomes "&", &#65; becomes "A", and "tail" after <x/> is left out.
    EXPECT_EQ(r.text(), "leading & A");
    EXPECT_EQ(r.get("a"), "1");
    EXPECT_EQ(r.get("c"), std::nullopt);
    // A prefixed attribute is found only under its namespace URI in {uri}name form; its local name
    // alone misses it.
    EXPECT_EQ(r.get("{urn:p}c"), "3");
    EXPECT_EQ(r.get("zz"), std::nullopt);
    const std::vector<std::pair<std::string, std::string>> expected{{"b", "2"}, {"a", "1"}, {"{urn:p}c", "3"}};
    // attributes() keeps document order (b before a) and leaves out the xmlns declaration.
    EXPECT_EQ(r.attributes(), expected);
    try {
        // Unlike get, attribute() throws KeyError for an absent name, and the message carries that
        // name.
        r.attribute("missing");
        FAIL() << "no exception";
    } catch (const platform::KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    EXPECT_EQ(r.children().size(), 1u);
    EXPECT_EQ(r.children()[0].text(), std::nullopt);
    // Whitespace-only text is kept as is, not trimmed to empty or nullopt.
    EXPECT_EQ(Document::parse("<r>  </r>").root().text(), "  ");
}

TEST(Xml, NamespacedTagsUseClarkNotation) {
    const Document doc = Document::parse(R"(<t:suite xmlns:t="urn:t"><t:case n="1"/><case n="2"/></t:suite>)");
    const Element r = doc.root();
    EXPECT_EQ(r.tag(), "{urn:t}suite");
    // A plain name matches only the unqualified element, so each form finds exactly one of the two
    // children.
    ASSERT_EQ(r.find_all("{urn:t}case").size(), 1u);
    EXPECT_EQ(r.find_all("{urn:t}case")[0].attribute("n"), "1");
    ASSERT_EQ(r.find_all("case").size(), 1u);
    EXPECT_EQ(r.find_all("case")[0].attribute("n"), "2");
}

TEST(Xml, BadPathsAreValueErrors) {
    const Document doc = Document::parse("<r/>");
    // The rejected shapes are an empty path, a leading slash, an empty step between slashes and a
    // trailing slash.
    for (const char* p : {"", "/r", "a//b", "a/"}) EXPECT_THROW(doc.root().find_all(p), platform::ValueError) << p;
}

TEST(Xml, MalformedInputIsAParseError) {
    // The cases are empty input, no markup, a mismatched close tag, two roots, an undeclared
    // entity, a UTF-16 byte order mark before single-byte markup, and a repeated attribute.
    const char* cases[] = {"", "not xml at all", "<r><a></r>", "<r/><r/>", "<r>&undefined;</r>", "\xff\xfe<r/>",
                           "<r a='1' a='2'/>"};
    for (const char* c : cases) EXPECT_THROW(Document::parse(c, "case.xml"), platform::ParseError) << c;
    try {
        Document::parse("<r>\n<a></r>", "output.xml");
        FAIL() << "no exception";
    } catch (const platform::ParseError& e) {
        const std::string msg = e.what();
        // rfind at position 0 tests for a prefix: the source name, the fixed phrase and the
        // 1-based line of the error, which is 2 after the newline.
        EXPECT_EQ(msg.rfind("output.xml: not valid XML (line 2)", 0), 0u) << msg;
    }
}

TEST(Xml, EntitiesAreRefusedAndNothingIsFetched) {
    TempDir dir;
    const fs::path secret = dir.write("secret.txt", "TOPSECRET");
    const fs::path dtd = dir.write("defaults.dtd", "<!ATTLIST r injected CDATA \"from-dtd\">");
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;</r>";
    // Every entry declares or uses an entity: expansion growing eightfold per level, external file
    // and network entities, a parameter entity, an unused internal entity, an unparsed NDATA
    // entity, and an undeclared reference under an external DTD. Each must be refused, including
    // those whose entity is never expanded.
    const std::string refused[] = {
        laughs,
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret.string() + "\"> %p;]><r/>",
        "<!DOCTYPE r [<!ENTITY x \"unused\">]><r/>",
        "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><r/>",
        "<!DOCTYPE r SYSTEM \"" + dtd.string() + "\"><r>&undeclared;</r>",
    };
    for (const std::string& text : refused) {
        try {
            Document::parse(text, "in.xml");
            FAIL() << "accepted: " << text;
        } catch (const platform::ParseError& e) {
            const std::string msg = e.what();
            // Had an external entity been read, its file content could surface in the error text.
            // The message must not carry it.
            EXPECT_EQ(msg.find("TOPSECRET"), std::string::npos);
        }
    }
    EXPECT_THROW(Document::parse(laughs), platform::ParseError);
    try {
        Document::parse(laughs, "in.xml");
    } catch (const platform::ParseError& e) {
        // The refusal has a fixed message, the source name and then the reason, with no line
        // number.
        EXPECT_STREQ(e.what(), "in.xml: XML that declares or references entities is refused");
    }

    // An external DTD is never loaded: its default attributes do not appear.
    const Document doc = Document::parse("<!DOCTYPE r SYSTEM \"" + dtd.string() + "\"><r a=\"1\"/>");
    // Only a DOCTYPE that declares or references entities is refused. This one names an external
    // DTD but uses no entity, so it parses.
    EXPECT_EQ(doc.root().get("injected"), std::nullopt);
    // A parse after a refusal on the same thread is not affected by it.
    EXPECT_EQ(Document::parse("<r>ok</r>").root().text(), "ok");
}

TEST(Xml, ExcessiveNestingIsAParseError) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    // 5000 levels is far past the depth limit pinned in TheOtherLimitsStay.
    EXPECT_THROW(Document::parse(deep), platform::ParseError);
}

TEST(Xml, LoadFile) {
    TempDir dir;
    const fs::path good = dir.write("output.xml", kRobot);
    const Document doc = Document::load_file(good);
    EXPECT_EQ(doc.root().find_all("suite/test/kw/msg").size(), 3u);

    EXPECT_THROW(Document::load_file(dir.path / "missing.xml"), platform::NotFoundError);
    // An existing directory cannot be read as a file, and it is reported as OSError.
    EXPECT_THROW(Document::load_file(dir.path), platform::OSError);
    const fs::path bad = dir.write("bad.xml", "<robot><suite></robot>");
    try {
        Document::load_file(bad);
        FAIL() << "no exception";
    } catch (const platform::ParseError& e) {
        // For a file, the error message names the file's path.
        EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos);
    }
    const fs::path ent = dir.write("ent.xml", "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>");
    EXPECT_THROW(Document::load_file(ent), platform::ParseError);
}

TEST(Xml, ElementsOutliveTheirDocument) {
    std::optional<Element> msg;
    {
        const Document doc = Document::parse(kRobot);
        // The handle is copied out of the scope and the Document is destroyed. The Element must
        // keep the tree alive by itself, parents included.
        msg = doc.root().find("suite/test/kw/msg");
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->text(), "one");
    EXPECT_EQ(msg->parent()->parent()->attribute("id"), "s1-t1");
}

TEST(Xml, XPathSelectsElementsFromTheContextInDocumentOrder) {
    const Document doc = Document::parse(kRobot);
    const Element root = doc.root();
    auto ids = [](const std::vector<Element>& found) {
        std::vector<std::string> out;
        // Labels each element by its id, falling back to name and then tag, so results compare as
        // short string lists.
        for (const Element& e : found) out.push_back(e.get("id").value_or(e.get("name").value_or(e.tag())));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(root.xpath("suite")), V{"s1"});
    EXPECT_EQ(ids(root.xpath("suite/test")), (V{"s1-t1", "s1-t2"}));
    // "//" reaches descendants at any depth in document order, so the nested suite's test falls
    // between s1-t1 and s1-t2.
    EXPECT_EQ(ids(root.xpath("suite//test")), (V{"s1-t1", "s1-s1-t1", "s1-t2"}));
    EXPECT_EQ(ids(root.xpath("suite/test[@name='Second']")), V{"s1-t2"});
    // Expressions are relative to the context element, and tests are not direct children of robot.
    EXPECT_TRUE(root.xpath("test").empty());
    const Element first = root.xpath("suite/test")[0];
    EXPECT_EQ(ids(first.xpath("kw/kw")), V{"Inner"});
    EXPECT_EQ(ids(first.xpath("..")), V{"s1"});
    // Nodes that are not elements are left out.
    EXPECT_TRUE(first.xpath("@id").empty());
    EXPECT_TRUE(first.xpath("kw/msg/text()").empty());

    // Bad syntax, an empty expression, an expression yielding a number rather than nodes, and an
    // unbalanced bracket all throw ValueError.
    for (const char* bad : {"suite[", "", "count(suite)", "/robot]"})
        EXPECT_THROW((void)root.xpath(bad), platform::ValueError) << bad;
    // The view has length 7 with a NUL inside. The whole view must be rejected, not read up to the
    // NUL as "suite".
    EXPECT_THROW((void)root.xpath(std::string_view("suite\0x", 7)), platform::ValueError);
}

TEST(Xml, LeadingTextEndsAtAnyChildNode) {
    const Document doc = Document::parse(
        "<r><a>text<b/>more</a><c><!--note-->after</c><d>  </d><e/><f>x<!--n-->y</f><g><![CDATA[<z>]]>!<?pi?>no</g></r>");
    const Element r = doc.root();
    EXPECT_EQ(r.xpath("a")[0].leading_text(), "text");
    // leading_text stops at the first child node of any kind, comments included, so a leading
    // comment gives nullopt.
    EXPECT_EQ(r.xpath("c")[0].leading_text(), std::nullopt);
    EXPECT_EQ(r.xpath("c")[0].text(), "after");  // text() reads past comments
    EXPECT_EQ(r.xpath("d")[0].leading_text(), "  ");
    // An element with no content has no leading text.
    EXPECT_EQ(r.xpath("e")[0].leading_text(), std::nullopt);
    EXPECT_EQ(r.xpath("f")[0].leading_text(), "x");
    // CDATA counts as text and joins the plain text after it, giving "<z>" plus "!". The
    // processing instruction ends it, so "no" is left out.
    EXPECT_EQ(r.xpath("g")[0].leading_text(), "<z>!");
}

// Each document owns the memory it was parsed into; nothing the parser keeps between parses
// (encoding tables, a thread's last error) may point into a document that is gone.
TEST(Xml, ParsesOnAFreshThreadAfterEarlierDocumentsAreGone) {
    std::thread worker([] {
        // The inputs are an undefined entity, a UTF-16 mark, a declared Latin-1 encoding, two
        // roots and a UTF-8 mark. Failures are swallowed, and only the Latin-1 text is checked.
        const char* docs[] = {"<r a='1'>&undefined;</r>", "\xff\xfe<\0r\0/\0>\0",
                              "<?xml version='1.0' encoding='ISO-8859-1'?><r>caf\xe9</r>", "<r/><r/>", "\xef\xbb\xbf<r/>"};
        // Some inputs hold NUL bytes, so lengths are given explicitly rather than ending at the
        // first NUL. For example, the Latin-1 document is 43 bytes of declaration, 3 of "<r>", 4
        // of "caf\xe9" and 4 of "</r>", 54 in all.
        const std::size_t sizes[] = {24, 8, 54, 8, 7};
        // The second round parses after the first round's documents and errors are gone.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < std::size(docs); ++i) {
                try {
                    const Document doc = Document::parse(std::string_view(docs[i], sizes[i]));
                    if (i == 2) {
                        // Latin-1 byte 0xE9 is re-encoded as its two-byte UTF-8 form C3 A9.
                        EXPECT_EQ(doc.root().text(), "caf\xc3\xa9");
                    }
                } catch (const platform::ParseError&) {
                }
            }
        }
    });
    worker.join();
    // A document made on one thread is read on another after that thread is gone.
    std::optional<Document> kept;
    // kept is written on a thread that then ends, and it is read afterwards on this thread.
    std::thread([&kept] { kept = Document::parse("<r><a x='y'>t</a></r>"); }).join();
    EXPECT_EQ(kept->root().find("a")->get("x"), "y");
}

namespace {

// The text of the root's first child element, as a size.
std::size_t child_text_size(const Document& doc) {
    // at(0) throws std::out_of_range when the root has no child element. Absent text counts as
    // size 0.
    const auto text = doc.root().children().at(0).text();
    return text ? text->size() : 0;
}

}  // namespace

TEST(Xml, TextNodesOverTenMegabytesAreRead) {
    TempDir dir;
    // 11 million characters, above the 10,000,000 limit that TheOtherLimitsStay still applies to
    // attribute values, comments and processing instructions.
    const std::string big(11 * 1000 * 1000, 'x');
    const std::pair<const char*, std::string> cases[] = {
        {"plain", "<r><system-out>" + big + "</system-out></r>"},
        {"escaped", "<r><system-out>&lt;" + big + "&amp;</system-out></r>"},
        {"cdata", "<r><system-out><![CDATA[" + big + "]]></system-out></r>"},
        {"text and cdata", "<r><system-out>" + big + "<![CDATA[" + big + "]]></system-out></r>"},
    };
    for (const auto& [what, text] : cases) {
        // The expected length is the whole text minus 32 bytes of wrapper tags. Subtract 12 more
        // for "<![CDATA[" and "]]>" when CDATA is present, and 7 for escapes, since "&lt;" (4
        // bytes) and "&amp;" (5 bytes) each shrink to one character. For "plain" this leaves
        // 11,000,000.
        const std::size_t expected = text.size() - std::string("<r><system-out></system-out></r>").size() -
                                     (std::string_view(what).find("cdata") != std::string_view::npos ? 12 : 0) -
                                     (std::string_view(what) == "escaped" ? 7 : 0);
        EXPECT_EQ(child_text_size(Document::parse(text)), expected) << what;
        EXPECT_EQ(child_text_size(Document::load_file(dir.write("big.xml", text))), expected) << what;
    }
}

TEST(Xml, TheOtherLimitsStay) {
    TempDir dir;
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    // 257 nested levels parse and 258 are refused below, so the depth limit sits exactly between
    // them.
    EXPECT_NO_THROW(Document::parse(nested(257)));
    // One byte over ten million, just past the limit for these kinds of node. Names over 50,000
    // characters are refused too.
    const std::string over(10 * 1000 * 1000 + 1, 'v');
    const std::pair<const char*, std::string> refused[] = {
        {"depth", nested(258)},
        {"attribute value", "<r a='" + over + "'/>"},
        {"comment", "<r><!--" + over + "--></r>"},
        {"processing instruction", "<r><?pi " + over + "?></r>"},
        {"element name", "<r><" + std::string(50001, 'n') + "/></r>"},
        {"attribute name", "<r " + std::string(50001, 'n') + "='1'/>"},
    };
    for (const auto& [what, text] : refused) {
        EXPECT_THROW(Document::parse(text), platform::ParseError) << what;
        EXPECT_THROW(Document::load_file(dir.write("limit.xml", text)), platform::ParseError) << what;
    }
}

TEST(Xml, AFailedParseIsNamedByItsFirstError) {
    TempDir dir;
    const std::string over(10 * 1000 * 1000 + 1, 'v');
    // Each fails again later on; what the message must show is where it went wrong first.
    const std::pair<std::string, const char*> cases[] = {
        {"<r a='" + over + "'><b/></r>", "AttValue length too long"},
        {"<r><a></r>\n<b>", "Opening and ending tag mismatch"},
    };
    // Each message must name the first error, whether the text came through load_file or parse.
    for (const auto& [text, first] : cases) {
        for (int from_file = 0; from_file < 2; ++from_file) {
            try {
                if (from_file) {
                    Document::load_file(dir.write("bad.xml", text));
                } else {
                    Document::parse(text, "bad.xml");
                }
                FAIL() << "accepted: " << first;
            } catch (const platform::ParseError& e) {
                EXPECT_NE(std::string(e.what()).find(first), std::string::npos) << e.what();
            }
        }
    }
}
