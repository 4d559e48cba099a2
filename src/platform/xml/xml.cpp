#include "platform/xml/xml.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/dict.h>
#include <libxml/encoding.h>
#include <libxml/xpath.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <fmt/format.h>

#include "platform/errors/errors.hpp"

namespace platform::xml {

namespace {

// No XML_PARSE_NOENT (entity substitution), DTDLOAD, DTDATTR, DTDVALID or XINCLUDE.
//
// XML_PARSE_HUGE is set for one reason only: without it libxml2 refuses a text node (or a
// CDATA section) over 10 MB, and real test outputs hold longer captured output. It lifts
// libxml2's other size limits too, so the SAX hooks below put those back as they were (the
// depth cap, names, attribute values, comments, processing instructions, the dictionary) and
// bound a text node by what the input itself can hold. Entities stay refused, so nothing in
// the tree can be larger than the bytes it was read from.
constexpr int kOptions =
    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
// libxml2's own limits without XML_PARSE_HUGE, which the hooks keep.
constexpr int kMaxDepth = 257;  // elements nested in one another; the 258th is refused
constexpr std::size_t kMaxName = XML_MAX_NAME_LENGTH;
constexpr std::size_t kMaxValue = XML_MAX_TEXT_LENGTH;  // attribute values, comments, PIs

// ---- memory of a document ------------------------------------------------------------
//
// Everything libxml2 allocates while one document is parsed comes from an arena of large
// blocks that the document owns: a parse makes millions of small nodes, and giving them back
// one by one costs as much as the parse did, while unmapping the blocks costs nothing. It also
// keeps a document made on a worker thread out of that thread's malloc arena, which the loop's
// later allocations could not reuse. Every allocation carries a small header saying where it
// came from, so that libxml2's frees of either kind (and its reallocs) go to the right place.

constexpr std::size_t kHeader = 16;
constexpr std::uint64_t kFromHeap = 0x68656170ULL;   // "heap"
constexpr std::uint64_t kFromArena = 0x6172656eULL;  // "aren"
constexpr std::uint64_t kFromMap = 0x6d6170ULL;      // "map": a large allocation of the arena
constexpr std::size_t kBlockSize = std::size_t{8} << 20;
// A larger allocation gets pages of its own, which grow in place and go back when freed: a
// long text node grows by doublings, each a copy that would otherwise stay in the arena.
constexpr std::size_t kLargeAllocation = std::size_t{1} << 20;

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (auto& [p, n] : blocks_) ::munmap(p, n);
        for (auto& [p, n] : maps_) ::munmap(p, n);
    }

    void* allocate(std::size_t size) {
        if (size >= kLargeAllocation) return map(size);
        const std::size_t need = (size + kHeader + 15) & ~std::size_t{15};
        if (need > static_cast<std::size_t>(end_ - cur_)) {
            // Small documents stay small: blocks grow from 64 KiB to their full size.
            next_block_ = std::min(kBlockSize, next_block_ * 2);
            const std::size_t n = std::max(next_block_, need);
            void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
            blocks_.emplace_back(static_cast<char*>(p), n);
            cur_ = static_cast<char*>(p);
            end_ = cur_ + n;
        }
        char* block = cur_;
        cur_ += need;
        auto* header = reinterpret_cast<std::uint64_t*>(block);
        header[0] = kFromArena;
        header[1] = size;
        return block + kHeader;
    }

    // A large allocation of this arena resized, or nullptr when it is not one of this arena's
    // (then the caller copies).
    void* resize(void* p, std::size_t size) {
        char* block = static_cast<char*>(p) - kHeader;
        auto it = maps_.find(block);
        if (it == maps_.end()) return nullptr;
        const std::size_t n = page_rounded(size + kHeader);
        void* q = ::mremap(block, it->second, n, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) return nullptr;
        maps_.erase(it);
        maps_.emplace(static_cast<char*>(q), n);
        reinterpret_cast<std::uint64_t*>(q)[1] = size;
        return static_cast<char*>(q) + kHeader;
    }

    void release(void* p) {
        char* block = static_cast<char*>(p) - kHeader;
        if (auto it = maps_.find(block); it != maps_.end()) {
            ::munmap(block, it->second);
            maps_.erase(it);
        }
    }

private:
    void* map(std::size_t size) {
        const std::size_t n = page_rounded(size + kHeader);
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        maps_.emplace(static_cast<char*>(p), n);
        auto* header = static_cast<std::uint64_t*>(p);
        header[0] = kFromMap;
        header[1] = size;
        return static_cast<char*>(p) + kHeader;
    }

    std::vector<std::pair<char*, std::size_t>> blocks_;
    std::unordered_map<char*, std::size_t> maps_;  // large allocations: start -> mapped bytes
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::size_t next_block_ = std::size_t{32} << 10;
};

// The arena of the parse running on this thread, if any.
thread_local Arena* t_arena = nullptr;

std::uint64_t* header_of(void* p) { return reinterpret_cast<std::uint64_t*>(static_cast<char*>(p) - kHeader); }

void* xml_malloc(std::size_t size) {
    if (t_arena != nullptr) return t_arena->allocate(size);
    auto* block = static_cast<std::uint64_t*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    block[0] = kFromHeap;
    block[1] = size;
    return reinterpret_cast<char*>(block) + kHeader;
}

void xml_free(void* p) {
    if (p == nullptr) return;
    std::uint64_t* header = header_of(p);
    if (header[0] == kFromHeap) {
        std::free(header);
    } else if (header[0] == kFromMap && t_arena != nullptr) {
        t_arena->release(p);
    }
    // Other arena memory goes with its document.
}

void* xml_realloc(void* p, std::size_t size) {
    if (p == nullptr) return xml_malloc(size);
    std::uint64_t* header = header_of(p);
    if (header[0] == kFromHeap && t_arena == nullptr) {
        auto* block = static_cast<std::uint64_t*>(std::realloc(header, size + kHeader));
        if (block == nullptr) return nullptr;
        block[1] = size;
        return reinterpret_cast<char*>(block) + kHeader;
    }
    if (header[0] == kFromMap && t_arena != nullptr) {
        if (void* q = t_arena->resize(p, size)) return q;
    }
    void* q = xml_malloc(size);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min<std::size_t>(size, header[1]));
    xml_free(p);
    return q;
}

char* xml_strdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* q = static_cast<char*>(xml_malloc(n));
    if (q != nullptr) std::memcpy(q, s, n);
    return q;
}

// Sets the arena of this thread for one parse.
class ArenaScope {
public:
    explicit ArenaScope(Arena* arena) : saved_(std::exchange(t_arena, arena)) {}
    ~ArenaScope() { t_arena = saved_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    Arena* saved_;
};

void init_once() {
    static const bool done = [] {
        // Before the parser's first allocation: every block libxml2 frees must be one of ours.
        xmlGcMemSetup(xml_free, xml_malloc, xml_malloc, xml_realloc, xml_strdup);
        xmlInitParser();
        // libxml2 makes some process-wide tables on first use (the encoding handlers among
        // them): make them now, outside any document's arena, which they would outlive.
        xmlInitCharEncodingHandlers();
        const char* warm_up[] = {"<?xml version='1.0' encoding='ISO-8859-1'?><r a='1'>t<![CDATA[c]]><!--c--><?p?></r>",
                                 "\xff\xfe<\0r\0/\0>\0", "\xfe\xff\0<\0r\0/\0>", "\xef\xbb\xbf<r/>"};
        const int sizes[] = {static_cast<int>(std::strlen(warm_up[0])), 8, 8, 7};
        for (int i = 0; i < 4; ++i) {
            if (xmlDocPtr d = xmlReadMemory(warm_up[i], sizes[i], nullptr, nullptr, kOptions)) xmlFreeDoc(d);
        }
        xmlResetLastError();
        return true;
    }();
    (void)done;
}

// What the SAX hooks learn during one parse; reached through the context's _private.
struct ParseState {
    bool entity = false;           // an entity was declared or referenced
    bool refused = false;          // one of the limits below stopped the parse
    std::string first_error;       // the first error met, which is what went wrong
    long first_line = 0;
    std::size_t text_limit = 0;    // longest text node the input can hold
    std::size_t text_run = 0;      // length of the text node being built
};

ParseState& state_of(void* ctx) {
    return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void note_error(ParseState& st, std::string message, long line) {
    if (!st.first_error.empty()) return;
    st.first_error = std::move(message);
    st.first_line = line;
}

void refuse_entity(void* ctx) {
    state_of(ctx).entity = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void refuse(void* ctx, std::string why) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState& st = state_of(ctx);
    st.refused = true;
    note_error(st, std::move(why), ctxt->input != nullptr ? ctxt->input->line : 0);
    xmlStopParser(ctxt);
}

bool too_long(const xmlChar* s, std::size_t max) { return s != nullptr && std::strlen(reinterpret_cast<const char*>(s)) > max; }

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { refuse_entity(ctx); }
void on_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuse_entity(ctx);
}
void on_reference(void* ctx, const xmlChar*) { refuse_entity(ctx); }

void on_start_document(void* ctx) {
    xmlSAX2StartDocument(ctx);
    // The names' dictionary keeps the bound that XML_PARSE_HUGE lifted.
    if (auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx); ctxt->dict != nullptr)
        xmlDictSetLimit(ctxt->dict, XML_MAX_DICTIONARY_LIMIT);
}

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                      int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                      const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState& st = state_of(ctx);
    st.text_run = 0;
    // The element's own name is not on the stack yet.
    if (ctxt->nameNr >= kMaxDepth) return refuse(ctx, fmt::format("Excessive depth in document: more than {} levels", kMaxDepth));
    if (too_long(localname, kMaxName) || too_long(prefix, kMaxName)) return refuse(ctx, "Name too long");
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value, end
        if (too_long(a[0], kMaxName) || too_long(a[1], kMaxName)) return refuse(ctx, "Name too long");
        if (static_cast<std::size_t>(a[4] - a[3]) > kMaxValue) return refuse(ctx, "AttValue length too long");
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}

void on_end_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    state_of(ctx).text_run = 0;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

void on_characters(void* ctx, const xmlChar* ch, int len) {
    ParseState& st = state_of(ctx);
    st.text_run += static_cast<std::size_t>(len);
    if (st.text_run > st.text_limit) return refuse(ctx, fmt::format("Text node longer than {} bytes", st.text_limit));
    xmlSAX2Characters(ctx, ch, len);
}

void on_comment(void* ctx, const xmlChar* value) {
    state_of(ctx).text_run = 0;
    if (too_long(value, kMaxValue)) return refuse(ctx, "Comment too big found");
    xmlSAX2Comment(ctx, value);
}

void on_processing_instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    state_of(ctx).text_run = 0;
    if (too_long(target, kMaxName)) return refuse(ctx, "Name too long");
    if (too_long(data, kMaxValue)) return refuse(ctx, "PI too big found");
    xmlSAX2ProcessingInstruction(ctx, target, data);
}

void on_error(void* ctx, xmlErrorPtr err) {
    if (ctx == nullptr || err == nullptr || err->level < XML_ERR_ERROR) return;
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt->_private == nullptr) return;
    std::string message = err->message != nullptr ? err->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    note_error(state_of(ctx), message.empty() ? "not well-formed" : std::move(message), err->line);
}

// The XPath evaluations report through this one.
void on_xpath_error(void*, xmlErrorPtr) {}

struct CtxtDeleter {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtDeleter>;

// A context whose hooks record into `state`; a text node may be as long as what
// `input_bytes` of input decode to (at most three bytes of UTF-8 for each byte read).
CtxtPtr new_context(ParseState& state, std::size_t input_bytes) {
    init_once();
    CtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) throw Error("XML parser could not be created");
    state.text_limit = std::max<std::size_t>(XML_MAX_TEXT_LENGTH, 3 * input_bytes);
    ctxt->_private = &state;
    xmlSAXHandler* sax = ctxt->sax;
    sax->entityDecl = on_entity_decl;
    sax->unparsedEntityDecl = on_unparsed_entity_decl;
    sax->reference = on_reference;
    sax->startDocument = on_start_document;
    sax->startElementNs = on_start_element;
    sax->endElementNs = on_end_element;
    sax->characters = on_characters;
    sax->ignorableWhitespace = on_characters;
    sax->comment = on_comment;
    sax->processingInstruction = on_processing_instruction;
    sax->serror = on_error;
    return ctxt;
}

// Turns the outcome of one parse into a shared document or the matching error, named by the
// first error the parse met (libxml2's last one is often only a consequence of it).
// The document's arena goes with it; its nodes need no freeing one by one.
std::shared_ptr<_xmlDoc> finish(xmlParserCtxtPtr ctxt, xmlDocPtr doc, std::string_view name,
                                std::shared_ptr<Arena> arena, const ParseState& st) {
    // The thread's record of the last error may hold texts of the arena: it must not outlive it.
    struct ForgetLastError {
        ~ForgetLastError() { xmlResetLastError(); }
    } forget;
    if (st.entity) {
        if (doc) xmlFreeDoc(doc);
        throw ParseError(std::string(name) + ": XML that declares or references entities is refused");
    }
    if (!doc || !ctxt->wellFormed || st.refused) {
        std::string detail = st.first_error.empty() ? "not well-formed" : st.first_error;
        const long line = st.first_line;
        if (doc) xmlFreeDoc(doc);
        std::string msg = std::string(name) + ": not valid XML";
        if (line > 0) msg += " (line " + std::to_string(line) + ")";
        throw ParseError(msg + ": " + detail);
    }
    if (!xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        throw ParseError(std::string(name) + ": not valid XML: no root element");
    }
    // The names' dictionary holds a lock of its own, made outside the arena: it is freed properly.
    return std::shared_ptr<_xmlDoc>(doc, [arena = std::move(arena)](xmlDocPtr d) mutable {
        if (d->dict != nullptr) xmlDictFree(d->dict);
        arena.reset();
    });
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
    // The usual value is one text node: read it in place.
    if (const xmlNode* c = a->children; c == nullptr) {
        return {};
    } else if (c->next == nullptr && c->type == XML_TEXT_NODE && c->content != nullptr) {
        return reinterpret_cast<const char*>(c->content);
    }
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
    // The context lives in the document's arena too (its dictionary of names stays with the
    // document), and goes before the arena does.
    init_once();  // outside the arena: what it makes lives as long as the process
    auto arena = std::make_shared<Arena>();
    ArenaScope scope(arena.get());
    ParseState state;
    CtxtPtr ctxt = new_context(state, static_cast<std::size_t>(st.st_size));
    xmlDocPtr doc = xmlCtxtReadFd(ctxt.get(), fd, nullptr, nullptr, kOptions);
    return Document(finish(ctxt.get(), doc, name, arena, state));
}

Document Document::parse(std::string_view text, std::string_view name) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw ParseError(std::string(name) + ": XML text too large");
    // The context lives in the document's arena too (its dictionary of names stays with the
    // document), and goes before the arena does.
    init_once();  // outside the arena: what it makes lives as long as the process
    auto arena = std::make_shared<Arena>();
    ArenaScope scope(arena.get());
    ParseState state;
    CtxtPtr ctxt = new_context(state, text.size());
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, kOptions);
    return Document(finish(ctxt.get(), doc, name, arena, state));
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

std::optional<std::string> Element::leading_text() const {
    std::optional<std::string> out;
    for (const xmlNode* c = node_->children; c; c = c->next) {
        if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) break;
        if (c->content) {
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

namespace {

// One XPath context per thread, pointed at the document and node of each evaluation, and the
// expressions it compiled: the readers evaluate a handful of paths hundreds of thousands of
// times. A compiled expression holds no document state, so it serves every document.
struct XPathCache {
    XPathCache() : ctx(xmlXPathNewContext(nullptr)) {
        if (ctx) ctx->error = on_xpath_error;  // failures are reported by exceptions, not on stderr
    }
    ~XPathCache() {
        for (auto& [text, comp] : compiled) xmlXPathFreeCompExpr(comp);
        if (ctx) xmlXPathFreeContext(ctx);
    }
    XPathCache(const XPathCache&) = delete;
    XPathCache& operator=(const XPathCache&) = delete;

    xmlXPathCompExprPtr compile(const std::string& text) {
        if (auto it = compiled.find(text); it != compiled.end()) return it->second;
        xmlXPathCompExprPtr comp = xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(text.c_str()));
        if (!comp) throw ValueError("invalid XPath expression '" + text + "'");
        if (compiled.size() >= kMaxCompiled) {
            for (auto& [t, c] : compiled) xmlXPathFreeCompExpr(c);
            compiled.clear();
        }
        compiled.emplace(text, comp);
        return comp;
    }

    static constexpr std::size_t kMaxCompiled = 64;
    xmlXPathContextPtr ctx;
    std::unordered_map<std::string, xmlXPathCompExprPtr> compiled;
};

}  // namespace

std::vector<Element> Element::xpath(std::string_view expr) const {
    init_once();
    const std::string text(expr);
    if (text.find('\0') != std::string::npos) throw ValueError("invalid XPath expression");
    thread_local XPathCache cache;
    if (!cache.ctx) throw Error("XPath context could not be created");
    xmlXPathCompExprPtr comp = cache.compile(text);
    cache.ctx->doc = doc_.get();
    cache.ctx->node = node_;
    std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(xmlXPathCompiledEval(comp, cache.ctx),
                                                                        xmlXPathFreeObject);
    cache.ctx->doc = nullptr;
    cache.ctx->node = nullptr;
    if (!result || result->type != XPATH_NODESET)
        throw ValueError("XPath expression '" + text + "' does not select nodes");
    std::vector<Element> out;
    if (const xmlNodeSet* nodes = result->nodesetval) {
        out.reserve(static_cast<std::size_t>(nodes->nodeNr));
        for (int i = 0; i < nodes->nodeNr; ++i)
            if (nodes->nodeTab[i]->type == XML_ELEMENT_NODE) out.push_back(Element(doc_, nodes->nodeTab[i]));
    }
    return out;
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
