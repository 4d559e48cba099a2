/*
 * Reads one JSON configuration file lazily and answers dotted-key look-ups against it.
 * Configuration::snapshot picks the path (the one given, else default_path from the environment),
 * calls load once under the mutex and caches the resulting Section in a shared pointer that get,
 * contains and section all read from; use_file drops that cache. load turns a missing optional
 * file, or one holding only whitespace, into an empty Section, and rejects directories, invalid
 * JSON and non-mapping roots. find_in resolves keys, trying the whole key before any split at a
 * dot.
 */
#include "tesmar/configuration/configuration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/errors/errors.hpp"

namespace tesmar::configuration {

namespace {

// Returns nullptr for a node that is not a mapping, so a split whose head holds a scalar simply
// fails and the caller moves on to the next dot.
const Value* find_in(const Value& node, std::string_view key) {
    if (!node.is_object()) {
        return nullptr;
    }
    if (auto it = node.find(std::string(key)); it != node.end()) {
        return &*it;
    }
    // Try every split at a dot, leftmost first, so nested and flat spellings both work.
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
        auto head = node.find(std::string(key.substr(0, dot)));
        if (head == node.end()) {
            continue;
        }
        if (const Value* found = find_in(*head, key.substr(dot + 1))) {
            return found;
        }
    }
    return nullptr;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is saved before the message is built, since the string operations that follow may
        // change it.
        int err = errno;
        throw platform::OSError("cannot read configuration file " + path.string() + ": " + std::strerror(err));
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Section load(const std::filesystem::path& path, bool must_exist) {
    std::error_code ec;
    // The error_code overload keeps status from throwing; a path whose status cannot be read
    // reports as not existing and follows the missing-file rule.
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
        if (must_exist) {
            throw platform::NotFoundError("configuration file not found: " + path.string());
        }
        return Section();
    }
    if (std::filesystem::is_directory(status)) {
        throw platform::OSError("configuration file is a directory: " + path.string());
    }
    std::string text = read_text(path);
    // A file of only whitespace is an empty configuration rather than a parse error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return Section();
    }
    Value data;
    try {
        data = Value::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw platform::ParseError("configuration file " + path.string() + " is not valid JSON: " + e.what());
    }
    if (!data.is_object()) {
        throw platform::ParseError("configuration file " + path.string() + " does not hold a mapping");
    }
    return Section(std::move(data));
}

}  // namespace

Section::Section(Value data) : data_(std::move(data)) {
    if (!data_.is_object()) {
        throw platform::TypeError("a configuration section must be a mapping");
    }
}

const Value* Section::find(std::string_view key) const { return find_in(data_, key); }

// A configured null is returned as null, not replaced by the default, because find still returns a
// pointer to it.
Value Section::get(std::string_view key, Value default_value) const {
    const Value* found = find(key);
    return found ? *found : std::move(default_value);
}

bool Section::contains(std::string_view key) const { return find(key) != nullptr; }

Section Section::section(std::string_view key) const {
    const Value* found = find(key);
    if (!found) {
        throw platform::KeyError(std::string(key));
    }
    if (!found->is_object()) {
        throw platform::TypeError("configuration key " + std::string(key) + " is not a section");
    }
    // The nested mapping is copied into the new Section.
    return Section(*found);
}

// A key that is present but not a mapping still throws TypeError from section(key) instead of
// giving the default.
Section Section::section(std::string_view key, Section default_section) const {
    if (!find(key)) {
        return default_section;
    }
    return section(key);
}

std::pair<std::filesystem::path, bool> default_path() {
    // A non-empty TESMAR_CONFIG wins and marks the file as named, so load requires it to exist.
    if (const char* named = std::getenv(std::string(CONFIG_ENV_VAR).c_str()); named && *named) {
        return {std::filesystem::path(named), true};
    }
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home && *env_home) {
        home = env_home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    // With no home directory an empty path is returned, which snapshot treats as an empty
    // configuration.
    if (home.empty()) {
        return {std::filesystem::path(), false};
    }
    return {std::filesystem::path(home) / ".tesmar" / "tesmar.json", false};
}

Configuration::Configuration(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path Configuration::path() const {
    std::lock_guard lock(mutex_);
    return path_ ? *path_ : default_path().first;
}

void Configuration::use_file(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    loaded_.reset();
}

std::shared_ptr<const Section> Configuration::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
        // A path given to the object counts as named, so it too must exist.
        auto [path, named] = path_ ? std::pair{*path_, true} : default_path();
        // If load throws, loaded_ stays empty and the next call reads again.
        loaded_ = std::make_shared<const Section>(path.empty() ? Section() : load(path, named));
    }
    return loaded_;
}

Value Configuration::get(std::string_view key, Value default_value) const {
    return snapshot()->get(key, std::move(default_value));
}

bool Configuration::contains(std::string_view key) const { return snapshot()->contains(key); }

Section Configuration::section(std::string_view key) const { return snapshot()->section(key); }

Section Configuration::section(std::string_view key, Section default_section) const {
    return snapshot()->section(key, std::move(default_section));
}

Configuration& cfg() {
    // A function-local static, built once on the first call.
    static Configuration instance;
    return instance;
}

}  // namespace tesmar::configuration
