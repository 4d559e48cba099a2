// The one XML loader of the project (libxml2) and a small element-tree view over what it
// loads. Loading never touches the network, loads no DTD, substitutes no entity and keeps
// libxml2's default limits (nesting depth, names, attribute values, comments), except that a
// text node may be as long as the input itself can make it; a document that declares or
// references entities is refused. A failed parse is reported by its first error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace platform::xml {

class Element;

// A parsed document. Copies share the same tree; elements keep it alive.
class Document {
public:
    // Reads and parses a whole file. Throws platform::NotFoundError when it is missing,
    // platform::OSError when it cannot be read, platform::ParseError when it is not
    // well-formed XML or declares or references entities.
    static Document load_file(const std::filesystem::path& path);

    // Parses a document held in memory; `name` only appears in error messages.
    static Document parse(std::string_view text, std::string_view name = "<string>");

    Element root() const;

private:
    explicit Document(std::shared_ptr<_xmlDoc> doc) : doc_(std::move(doc)) {}
    std::shared_ptr<_xmlDoc> doc_;
};

// One element of a document. Names of elements and attributes are in the Clark notation:
// "local" without a namespace, "{uri}local" with one.
class Element {
public:
    std::string tag() const;

    // Attribute value, nullopt when the element has no such attribute.
    std::optional<std::string> get(std::string_view name) const;
    // Attribute value; throws platform::KeyError when absent.
    std::string attribute(std::string_view name) const;
    // All attributes in document order.
    std::vector<std::pair<std::string, std::string>> attributes() const;

    // The text before the first child element (CDATA included, comments skipped);
    // nullopt when there is none.
    std::optional<std::string> text() const;
    // The text before the first child node of any other kind: elements, comments and
    // processing instructions all end it (the text of an element in an XPath tree).
    std::optional<std::string> leading_text() const;

    // nullopt for the root element.
    std::optional<Element> parent() const;
    // Child elements in document order.
    std::vector<Element> children() const;

    // Elements reached by a relative path of steps separated by "/": a tag, "*" for any
    // child element, "." for the element itself. Results in document order. Throws
    // platform::ValueError for an empty or absolute path or an empty step.
    std::vector<Element> find_all(std::string_view path) const;
    // First element of find_all, nullopt when there is none.
    std::optional<Element> find(std::string_view path) const;

    // Elements selected by an XPath 1.0 expression evaluated with this element as the context
    // node, in document order; selected nodes that are not elements are left out. Names in the
    // expression have no namespace prefix. Throws platform::ValueError when the expression
    // does not compile or gives no node set.
    std::vector<Element> xpath(std::string_view expr) const;

    // Line of the start tag in the source, for messages.
    long line() const;

    // A walk over the child elements that builds no list: the first child element, and the
    // next sibling element of this one (nullopt when there is none).
    std::optional<Element> first_child() const;
    std::optional<Element> next_sibling() const;
    // Whether the element is in namespace `uri` (empty: in none) with local name `local`,
    // compared without building its tag.
    bool is(std::string_view uri, std::string_view local) const;

    friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

private:
    friend class Document;
    Element(std::shared_ptr<_xmlDoc> doc, _xmlNode* node) : doc_(std::move(doc)), node_(node) {}
    std::shared_ptr<_xmlDoc> doc_;
    _xmlNode* node_;
};

}  // namespace platform::xml
