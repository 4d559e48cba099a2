#include "platform/xml/xml.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"

namespace fs = std::filesystem;
using platform::xml::Document;
using platform::xml::Element;

namespace {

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

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "xmltest.XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
        return path_ / name;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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
    EXPECT_EQ(msgs[2].text(), "a <b> & c");

    const Element kw = *msgs[2].parent();
    EXPECT_EQ(kw.tag(), "kw");
    EXPECT_EQ(kw.parent()->attribute("id"), "s1-t2");
    EXPECT_EQ(root.parent(), std::nullopt);
    EXPECT_EQ(*msgs[0].parent(), *msgs[1].parent());

    EXPECT_EQ(root.find_all("suite/*").size(), 3u);
    EXPECT_EQ(root.find_all("./suite/./test").size(), 2u);
    EXPECT_EQ(root.find("suite/test")->attribute("name"), "First");
    EXPECT_EQ(root.find("nothing/here"), std::nullopt);
}

TEST(Xml, AttributesAndText) {
    const Document doc =
        Document::parse(R"(<r xmlns:p="urn:p" b="2" a="1" p:c="3">lead<!-- skipped -->ing &amp; &#65;<x/>tail</r>)");
    const Element r = doc.root();
    EXPECT_EQ(r.text(), "leading & A");
    EXPECT_EQ(r.get("a"), "1");
    EXPECT_EQ(r.get("c"), std::nullopt);
    EXPECT_EQ(r.get("{urn:p}c"), "3");
    EXPECT_EQ(r.get("zz"), std::nullopt);
    const std::vector<std::pair<std::string, std::string>> expected{{"b", "2"}, {"a", "1"}, {"{urn:p}c", "3"}};
    EXPECT_EQ(r.attributes(), expected);
    try {
        r.attribute("missing");
        FAIL() << "no exception";
    } catch (const platform::KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    EXPECT_EQ(r.children().size(), 1u);
    EXPECT_EQ(r.children()[0].text(), std::nullopt);
    EXPECT_EQ(Document::parse("<r>  </r>").root().text(), "  ");
}

TEST(Xml, NamespacedTagsUseClarkNotation) {
    const Document doc = Document::parse(R"(<t:suite xmlns:t="urn:t"><t:case n="1"/><case n="2"/></t:suite>)");
    const Element r = doc.root();
    EXPECT_EQ(r.tag(), "{urn:t}suite");
    ASSERT_EQ(r.find_all("{urn:t}case").size(), 1u);
    EXPECT_EQ(r.find_all("{urn:t}case")[0].attribute("n"), "1");
    ASSERT_EQ(r.find_all("case").size(), 1u);
    EXPECT_EQ(r.find_all("case")[0].attribute("n"), "2");
}

TEST(Xml, BadPathsAreValueErrors) {
    const Document doc = Document::parse("<r/>");
    for (const char* p : {"", "/r", "a//b", "a/"}) EXPECT_THROW(doc.root().find_all(p), platform::ValueError) << p;
}

TEST(Xml, MalformedInputIsAParseError) {
    const char* cases[] = {"", "not xml at all", "<r><a></r>", "<r/><r/>", "<r>&undefined;</r>", "\xff\xfe<r/>",
                           "<r a='1' a='2'/>"};
    for (const char* c : cases) EXPECT_THROW(Document::parse(c, "case.xml"), platform::ParseError) << c;
    try {
        Document::parse("<r>\n<a></r>", "output.xml");
        FAIL() << "no exception";
    } catch (const platform::ParseError& e) {
        const std::string msg = e.what();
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
            EXPECT_EQ(msg.find("TOPSECRET"), std::string::npos);
        }
    }
    EXPECT_THROW(Document::parse(laughs), platform::ParseError);
    try {
        Document::parse(laughs, "in.xml");
    } catch (const platform::ParseError& e) {
        EXPECT_STREQ(e.what(), "in.xml: XML that declares or references entities is refused");
    }

    // An external DTD is never loaded: its default attributes do not appear.
    const Document doc = Document::parse("<!DOCTYPE r SYSTEM \"" + dtd.string() + "\"><r a=\"1\"/>");
    EXPECT_EQ(doc.root().get("injected"), std::nullopt);
    // A parse after a refusal on the same thread is not affected by it.
    EXPECT_EQ(Document::parse("<r>ok</r>").root().text(), "ok");
}

TEST(Xml, ExcessiveNestingIsAParseError) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    EXPECT_THROW(Document::parse(deep), platform::ParseError);
}

TEST(Xml, LoadFile) {
    TempDir dir;
    const fs::path good = dir.write("output.xml", kRobot);
    const Document doc = Document::load_file(good);
    EXPECT_EQ(doc.root().find_all("suite/test/kw/msg").size(), 3u);

    EXPECT_THROW(Document::load_file(dir.path() / "missing.xml"), platform::NotFoundError);
    EXPECT_THROW(Document::load_file(dir.path()), platform::OSError);
    const fs::path bad = dir.write("bad.xml", "<robot><suite></robot>");
    try {
        Document::load_file(bad);
        FAIL() << "no exception";
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos);
    }
    const fs::path ent = dir.write("ent.xml", "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>");
    EXPECT_THROW(Document::load_file(ent), platform::ParseError);
}

TEST(Xml, ElementsOutliveTheirDocument) {
    std::optional<Element> msg;
    {
        const Document doc = Document::parse(kRobot);
        msg = doc.root().find("suite/test/kw/msg");
    }
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->text(), "one");
    EXPECT_EQ(msg->parent()->parent()->attribute("id"), "s1-t1");
}
