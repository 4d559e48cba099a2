/*
 * Indexes a result tree for the viewer's queries. parse() picks the meta, scripts and summary
 * entries out of `results`, and prepare_sections() wraps each section record of each script in a
 * LogSection stored in a SectionIndex under its id. get_section, get_task_names and get_overview
 * run parse() first when no index exists. A LogSection refers to its record inside the tree and,
 * while it is built, reads the log position and path and may add the record's viewer URL.
 * SectionIndex keeps the views in indexing order and finds them through an open-addressed table of
 * packed hash and position slots.
 */
#include "tesmar/log/commands/parser/reader_base_core.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tesmar::log::commands::parser {

namespace {

using platform::text::type_name;

// Read once, when ADVERTISED_URL below is initialised; an unset variable gives empty text, which
// turns the URL off.
std::string advertised_url_from_environment() {
    const char* v = std::getenv("TESMAR_ADVERTISED_URL");
    return v != nullptr ? v : "";
}

// int() of a record value: integers unchanged, a number with a fraction cut toward zero, a
// decimal numeral text (surrounding blanks, a sign and single underscores between digits
// allowed) read as its value.
std::int64_t to_integer(const Value& v) {
    // Booleans count as 1 and 0; unsigned values above the signed range are refused rather than
    // wrapped.
    if (v.is_number_integer() || v.is_boolean()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw platform::ValueError(fmt::format("integer {} is too large", v.get<std::uint64_t>()));
        }
        return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) throw platform::ValueError("cannot convert float NaN to integer");
        double t = std::trunc(d);
        // 9.2233720368547758e18 is 2^63, so a truncated value must lie in [-2^63, 2^63) to fit in
        // int64; infinities fail here too.
        if (!std::isfinite(d) || t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
            throw platform::ValueError("cannot convert float infinity or a too large float to integer");
        }
        return static_cast<std::int64_t>(t);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        auto invalid = [&] { return platform::ValueError(fmt::format("invalid literal for int() with base 10: '{}'", s)); };
        std::size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        bool negative = false;
        // At most one sign; a text that is only blanks, or only a sign, fails.
        if (b < e && (s[b] == '+' || s[b] == '-')) negative = s[b++] == '-';
        if (b == e) throw invalid();
        std::uint64_t value = 0;
        bool last_digit = false;
        for (std::size_t i = b; i < e; ++i) {
            char c = s[i];
            if (c == '_') {
                // An underscore must follow a digit and must not end the text: "1_000" is 1000,
                // while "_1", "1__0" and "1_" fail.
                if (!last_digit || i + 1 == e) throw invalid();
                last_digit = false;
                continue;
            }
            if (c < '0' || c > '9') throw invalid();
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // The magnitude is limited to the positive int64 range, and the sign is applied
            // afterwards.
            if (value > static_cast<std::uint64_t>(INT64_MAX)) throw platform::ValueError(fmt::format("integer {} is too large", s));
            last_digit = true;
        }
        auto result = static_cast<std::int64_t>(value);
        return negative ? -result : result;
    }
    throw platform::TypeError(fmt::format(
        "int() argument must be a string, a bytes-like object or a real number, not '{}'", type_name(v)));
}

// Null for a non-mapping or a missing key, so callers test presence and read in one step.
const Value* entry(const Value& mapping, std::string_view key) {
    if (!mapping.is_object()) return nullptr;
    // A plain scan of the entries: it runs for every section record of a large job.
    for (const auto& [k, v] : mapping.get_ref<const Value::object_t&>()) {
        if (k.size() == key.size() && std::char_traits<char>::compare(k.data(), key.data(), key.size()) == 0) return &v;
    }
    return nullptr;
}

// The index key of a record's id: its text; another kind of value by its JSON text.
std::string id_key(const Value& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

}  // namespace

// Set during static initialisation from the environment; each view reads it in its constructor, so
// a later assignment affects only views built afterwards.
std::string ADVERTISED_URL = advertised_url_from_environment();

// ---- LogSection -------------------------------------------------------------------------

LogSection::LogSection(ArchiveAccess& archive_, Value& section, std::optional<std::string> host_, std::string result_id)
    : data(section), archive(archive_) {
    // Every later read assumes a mapping, so anything else is refused before the view exists.
    if (!data.is_object()) {
        throw platform::TypeError(fmt::format("a section record must be a mapping, not '{}'", type_name(data)));
    }
    // A conversion error is kept in position_error instead of being thrown; a field that failed
    // keeps its default, and log_start keeps its value when only log_size failed.
    try {
        if (const Value* v = entry(data, "log_start")) log_start = to_integer(*v);
        if (const Value* v = entry(data, "log_size")) log_size = to_integer(*v);
    } catch (const platform::Error& e) {
        const Value* id = entry(data, "id");
        // The section is named by its id as text, by its JSON text for other kinds, or by "?" when
        // the record has none.
        position_error = fmt::format("Section {} has an unusable log position: {}",
                                     id != nullptr && id->is_string() ? id->get<std::string>() : (id ? id->dump() : "?"),
                                     e.what());
    }
    // A null log_file, like an absent or empty one, leaves logfile empty: no log.
    if (const Value* v = entry(data, "log_file"); v != nullptr && !v->is_null()) {
        if (!v->is_string()) {
            throw platform::TypeError(fmt::format("log_file must be a text, not '{}'", type_name(*v)));
        }
        const auto& name = v->get_ref<const std::string&>();
        if (!name.empty()) {
            // An empty working directory is taken as a closed archive, so a view with a log cannot
            // be built then.
            if (archive.working_dir().empty()) throw platform::NotFoundError("The archive has no working directory: it is closed");
            // An absolute or climbing log_file joins to a path outside the working directory;
            // the archive's reads refuse it. The text is that of a path ("./x", "x//" and "x"
            // are one file): execution ids are made from it.
            logfile = platform::fs::pure_path_join(archive.working_dir().native(), name);
        }
    }
    host = std::move(host_);
    // With result id R and section id 7, the URL is the base followed by
    // results/R/run-results/section/7; an integer id appears as its JSON text.
    if (!ADVERTISED_URL.empty() && !result_id.empty()) {
        std::string id;
        if (const Value* v = entry(data, "id")) id = v->is_string() ? v->get<std::string>() : v->dump();
        data["light_logviewer_url"] = fmt::format("{}results/{}/run-results/section/{}", ADVERTISED_URL, result_id, id);
    }
}

bool LogSection::contains(std::string_view key) const { return data.contains(key); }

const Value& LogSection::at(std::string_view key) const {
    if (const Value* v = entry(data, key)) return *v;
    throw platform::KeyError(fmt::format("'{}'", key));
}

// The fallback is returned only for an absent key; a key present with null gives null.
Value LogSection::get(std::string_view key, Value fallback) const {
    if (const Value* v = entry(data, key)) return *v;
    return fallback;
}

void LogSection::set(std::string_view key, Value value) { data[std::string(key)] = std::move(value); }

bool LogSection::erase(std::string_view key) {
    auto it = data.find(key);
    if (it == data.end()) return false;
    data.erase(it);
    return true;
}

std::size_t LogSection::size() const { return data.size(); }

// ---- SectionIndex -----------------------------------------------------------------------

namespace {

// Folds the high bits of the standard hash into the 32 bits a slot has room for.
std::uint32_t id_hash(std::string_view id) {
    const std::size_t h = std::hash<std::string_view>{}(id);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// Linear probing from the hash's home slot; the slot count is a power of two, so masking wraps the
// index. The loop ends because put keeps at most half the slots used, so an empty slot always
// exists. The stored hash is compared before the id text, which skips most string comparisons.
std::size_t SectionIndex::slot_of(std::string_view id, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return i;
        if (static_cast<std::uint32_t>(slot >> 32) == hash && entries_[(slot & 0xFFFFFFFFu) - 1].first == id) return i;
    }
}

// Entry positions do not change, so only the slots move, each reinserted by its stored hash
// without hashing an id again.
void SectionIndex::rehash(std::size_t slots) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (const std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void SectionIndex::reserve(std::size_t count) {
    entries_.reserve(count);
    std::size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

LogSection* SectionIndex::find(std::string_view id) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t slot = slots_[slot_of(id, id_hash(id))];
    return slot == 0 ? nullptr : entries_[(slot & 0xFFFFFFFFu) - 1].second.get();
}

void SectionIndex::put(std::string id, std::unique_ptr<LogSection> section) {
    // Grows before inserting so the half-full rule still holds afterwards: with 16 slots, the
    // ninth entry doubles the table to 32.
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const std::uint32_t hash = id_hash(id);
    const std::size_t i = slot_of(id, hash);
    // A duplicate id keeps its entry's place and replaces the view, destroying the old one.
    if (slots_[i] != 0) {
        entries_[(slots_[i] & 0xFFFFFFFFu) - 1].second = std::move(section);
        return;
    }
    // The low half stores position + 1, which must fit in 32 bits.
    if (entries_.size() >= 0xFFFFFFFFu) throw std::length_error("too many sections to index");
    entries_.emplace_back(std::move(id), std::move(section));
    // Position + 1, so the first entry still gives a non-zero slot.
    slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | entries_.size();
}

// ---- BaseResultsParser ------------------------------------------------------------------

BaseResultsParser::BaseResultsParser(ArchiveAccess& archive_, ReaderOptions options)
    : archive(archive_),
      uuid(options.uuid.empty() ? options.result_id : options.uuid),
      result_id(std::move(options.result_id)),
      related_id(std::move(options.related_id)),
      component(std::move(options.component)),
      branch(std::move(options.branch)),
      store_results(options.store_results),
      created_by(std::move(options.created_by)),
      meta_info(std::move(options.meta_info)) {}

BaseResultsParser::~BaseResultsParser() = default;

boost::asio::awaitable<void> BaseResultsParser::async_parse() {
    parse();
    co_return;
}

BaseResultsParser& BaseResultsParser::parse() {
    if (!results.is_object()) {
        throw platform::TypeError(fmt::format("the result tree must be a mapping, not '{}'", type_name(results)));
    }
    // A null entry counts as absent, like a missing one.
    auto pick = [this](std::string_view key) -> Value* {
        auto it = results.find(key);
        return (it == results.end() || it->is_null()) ? nullptr : &*it;
    };
    meta = pick("meta");
    scripts = pick("scripts");
    summary = pick("summary");
    // Indexes from scratch on every call, so a replaced tree is picked up here.
    prepare_sections();
    return *this;
}

void BaseResultsParser::prepare_sections() {
    // Any previous index is replaced at once, before the checks below can throw.
    sections_dict.emplace();
    if (scripts == nullptr || !scripts->is_array()) {
        throw platform::TypeError(fmt::format("scripts must be a list, not '{}'",
                                              scripts == nullptr ? "NoneType" : type_name(*scripts)));
    }
    // A first pass counts the records so the index is sized once; it skips what the second pass
    // rejects.
    std::size_t records = 0;
    for (const Value& script : *scripts) {
        if (!script.is_object()) continue;
        if (const Value* sections = entry(script, "sections"); sections != nullptr && sections->is_array()) {
            records += sections->size();
        }
    }
    sections_dict->reserve(records);
    // The job's host, read at the first record (the meta is not read for a job without any).
    bool host_read = false;
    std::optional<std::string> job_host;
    for (Value& script : *scripts) {
        if (!script.is_object()) {
            throw platform::TypeError(fmt::format("a script record must be a mapping, not '{}'", type_name(script)));
        }
        auto sections = script.find("sections");
        // A script without sections, or with null sections, adds nothing.
        if (sections == script.end() || sections->is_null()) continue;
        if (!sections->is_array()) {
            throw platform::TypeError(fmt::format("sections must be a list, not '{}'", type_name(*sections)));
        }
        for (Value& record : *sections) {
            // Checked per record, so a job whose scripts have no sections needs no meta.
            if (meta == nullptr || !meta->is_object()) {
                throw platform::TypeError(fmt::format("the job's meta must be a mapping, not '{}'",
                                                      meta == nullptr ? "NoneType" : type_name(*meta)));
            }
            if (!host_read) {
                // A null or absent exec_host leaves the host empty; a non-text host is kept as its
                // JSON text.
                if (const Value* h = entry(*meta, "exec_host"); h != nullptr && !h->is_null()) {
                    job_host = h->is_string() ? h->get<std::string>() : h->dump();
                }
                host_read = true;
            }
            if (!record.is_object()) {
                throw platform::TypeError(fmt::format("a section record must be a mapping, not '{}'", type_name(record)));
            }
            const Value* id = entry(record, "id");
            // A record without an id stops the indexing with a KeyError. Ids are keyed by text, so
            // an integer 7 is keyed as "7".
            if (id == nullptr) throw platform::KeyError("'id'");
            std::string key = id_key(*id);
            // The view is given the reader's uuid, which is the result_id when no uuid was given,
            // for its viewer URL.
            sections_dict->put(std::move(key), std::make_unique<LogSection>(archive, record, job_host, uuid));
        }
    }
}

LogSection* BaseResultsParser::get_section(std::string_view section_uuid) {
    // The index is built on first use; after that, this query does not read the tree again.
    if (!sections_dict) parse();
    return sections_dict->find(section_uuid);
}

Value BaseResultsParser::get_task_names() {
    if (!sections_dict) parse();
    if (scripts == nullptr || !scripts->is_array()) throw platform::TypeError("scripts must be a list");
    Value names = Value::array();
    // Counts scripts from 0 in tree order, regardless of the sections' own numbering.
    std::int64_t position = 0;
    for (const Value& script : *scripts) {
        const Value* script_meta = script.is_object() ? entry(script, "meta") : nullptr;
        // Every script needs meta.task_id; the first one without it raises KeyError.
        if (script_meta == nullptr) throw platform::KeyError("'meta'");
        const Value* task_id = script_meta->is_object() ? entry(*script_meta, "task_id") : nullptr;
        if (task_id == nullptr) throw platform::KeyError("'task_id'");
        Value item = Value::object();
        item["task_id"] = *task_id;
        item["sequence_number"] = position++;
        names.push_back(std::move(item));
    }
    return names;
}

Value BaseResultsParser::get_overview() {
    if (!sections_dict) parse();
    if (meta == nullptr || !meta->is_object()) throw platform::TypeError("the job has no meta mapping");
    // A copy of the meta, so the tree is left unchanged; a summary key already in the meta is
    // overwritten, and a missing summary gives null.
    Value overview = *meta;
    overview["summary"] = summary != nullptr ? *summary : Value(nullptr);
    return overview;
}

}  // namespace tesmar::log::commands::parser
