#include "platform/xml/xml.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/errors/errors.hpp"

namespace platform::xml {

namespace {

// No XML_PARSE_NOENT (entity substitution), DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void init_once() {
    static const bool done = [] {
        xmlInitParser();
        return true;
    }();
    (void)done;
}

// Set by the SAX hooks below while one parse runs on this thread.
thread_local bool t_entity_seen = false;

void refuse(void* ctx) {
    t_entity_seen = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { refuse(ctx); }
void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuse(ctx);
}
void on_reference(void* ctx, const xmlChar*) { refuse(ctx); }
void on_error(void*, xmlErrorPtr) {}

struct CtxtDeleter {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtDeleter>;

CtxtPtr new_context() {
    init_once();
    CtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) throw Error("XML parser could not be created");
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->unparsedEntityDecl = on_unparsed_entity_decl;
    ctxt->sax->reference = on_reference;
    ctxt->sax->serror = on_error;
    return ctxt;
}

std::string strip_message(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Turns the outcome of one parse into a shared document or the matching error.
std::shared_ptr<_xmlDoc> finish(xmlParserCtxtPtr ctxt, xmlDocPtr doc, std::string_view name) {
    const bool entity = t_entity_seen;
    t_entity_seen = false;
    if (entity) {
        if (doc) xmlFreeDoc(doc);
        throw ParseError(std::string(name) + ": XML that declares or references entities is refused");
    }
    if (!doc || !ctxt->wellFormed) {
        std::string detail = "not well-formed";
        long line = 0;
        if (const xmlError* err = xmlCtxtGetLastError(ctxt); err && err->code != XML_ERR_OK) {
            detail = strip_message(err->message);
            line = err->line;
        }
        if (doc) xmlFreeDoc(doc);
        std::string msg = std::string(name) + ": not valid XML";
        if (line > 0) msg += " (line " + std::to_string(line) + ")";
        throw ParseError(msg + ": " + detail);
    }
    if (!xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        throw ParseError(std::string(name) + ": not valid XML: no root element");
    }
    return std::shared_ptr<_xmlDoc>(doc, [](xmlDocPtr d) { xmlFreeDoc(d); });
}

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

std::string clark(const xmlNs* ns, const xmlChar* name) {
    std::string out;
    if (ns && ns->href) {
        out += '{';
        out += reinterpret_cast<const char*>(ns->href);
        out += '}';
    }
    out += reinterpret_cast<const char*>(name);
    return out;
}

// A tag or attribute name in the Clark notation, split for comparison with a node.
struct Name {
    std::string_view uri;
    std::string_view local;
    bool has_uri = false;
};

Name split_name(std::string_view n) {
    if (!n.empty() && n.front() == '{') {
        if (auto close = n.find('}'); close != std::string_view::npos)
            return {n.substr(1, close - 1), n.substr(close + 1), true};
    }
    return {{}, n, false};
}

bool matches(const xmlNs* ns, const xmlChar* name, const Name& want) {
    if (want.local != reinterpret_cast<const char*>(name)) return false;
    const bool has_uri = ns && ns->href;
    if (has_uri != want.has_uri) return false;
    return !has_uri || want.uri == reinterpret_cast<const char*>(ns->href);
}

std::string attr_value(xmlDocPtr doc, const xmlAttr* a) {
    xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return out;
}

}  // namespace

Document Document::load_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) throw NotFoundError(name + ": no such file");
        throw OSError(name + ": " + std::strerror(e));
    }
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OSError(name + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw OSError(name + ": not a regular file");
    CtxtPtr ctxt = new_context();
    t_entity_seen = false;
    xmlDocPtr doc = xmlCtxtReadFd(ctxt.get(), fd, nullptr, nullptr, kOptions);
    return Document(finish(ctxt.get(), doc, name));
}

Document Document::parse(std::string_view text, std::string_view name) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw ParseError(std::string(name) + ": XML text too large");
    CtxtPtr ctxt = new_context();
    t_entity_seen = false;
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, kOptions);
    return Document(finish(ctxt.get(), doc, name));
}

Element Document::root() const { return Element(doc_, xmlDocGetRootElement(doc_.get())); }

std::string Element::tag() const { return clark(node_->ns, node_->name); }

std::optional<std::string> Element::get(std::string_view name) const {
    const Name want = split_name(name);
    for (const xmlAttr* a = node_->properties; a; a = a->next)
        if (matches(a->ns, a->name, want)) return attr_value(doc_.get(), a);
    return std::nullopt;
}

std::string Element::attribute(std::string_view name) const {
    if (auto v = get(name)) return std::move(*v);
    throw KeyError("element <" + tag() + "> at line " + std::to_string(line()) + " has no attribute '" +
                   std::string(name) + "'");
}

std::vector<std::pair<std::string, std::string>> Element::attributes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const xmlAttr* a = node_->properties; a; a = a->next)
        out.emplace_back(clark(a->ns, a->name), attr_value(doc_.get(), a));
    return out;
}

std::optional<std::string> Element::text() const {
    std::optional<std::string> out;
    for (const xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) break;
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            if (!out) out.emplace();
            out->append(reinterpret_cast<const char*>(c->content));
        }
    }
    return out;
}

std::optional<Element> Element::parent() const {
    if (node_->parent && node_->parent->type == XML_ELEMENT_NODE) return Element(doc_, node_->parent);
    return std::nullopt;
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (xmlNode* c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(Element(doc_, c));
    return out;
}

std::vector<Element> Element::find_all(std::string_view path) const {
    if (path.empty() || path.front() == '/') throw ValueError("invalid element path '" + std::string(path) + "'");
    std::vector<xmlNode*> current{node_};
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view step =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (step.empty()) throw ValueError("invalid element path '" + std::string(path) + "'");
        if (step != ".") {
            const bool any = step == "*";
            const Name want = split_name(step);
            std::vector<xmlNode*> next;
            for (xmlNode* n : current)
                for (xmlNode* c = n->children; c; c = c->next)
                    if (c->type == XML_ELEMENT_NODE && (any || matches(c->ns, c->name, want))) next.push_back(c);
            current.swap(next);
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::vector<Element> out;
    out.reserve(current.size());
    for (xmlNode* n : current) out.push_back(Element(doc_, n));
    return out;
}

std::optional<Element> Element::find(std::string_view path) const {
    auto all = find_all(path);
    if (all.empty()) return std::nullopt;
    return all.front();
}

long Element::line() const { return xmlGetLineNo(node_); }

std::optional<Element> Element::first_child() const {
    for (xmlNode* c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return Element(doc_, c);
    return std::nullopt;
}

std::optional<Element> Element::next_sibling() const {
    for (xmlNode* c = node_->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return Element(doc_, c);
    return std::nullopt;
}

bool Element::is(std::string_view uri, std::string_view local) const {
    return matches(node_->ns, node_->name, Name{uri, local, !uri.empty()});
}

}  // namespace platform::xml
