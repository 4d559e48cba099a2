// The framework's configuration object: values looked up by dotted key ("logs.server.host")
// from one JSON configuration file, read lazily on first use.
//
// Where the file is: the path named by the environment variable TESMAR_CONFIG when it is set
// and not empty, else ~/.tesmar/tesmar.json. A missing default file is an empty
// configuration; a file named by TESMAR_CONFIG must exist.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"

namespace tesmar::configuration {

using Value = nlohmann::ordered_json;

inline constexpr std::string_view CONFIG_ENV_VAR = "TESMAR_CONFIG";

// A mapping of configuration values (the whole file, or one section of it).
//
// Dotted keys walk nested mappings: "logs.server.host" finds {"logs": {"server": {"host":
// ...}}}. At each level a key that literally holds the remaining dots wins, so a flat
// {"logs.server.host": ...} works as well.
class Section {
public:
    Section() : data_(Value::object()) {}
    // Throws platform::TypeError when `data` is not a mapping.
    explicit Section(Value data);

    // The value at `key`, or `default_value` when the key is not configured. A configured
    // null counts as configured.
    Value get(std::string_view key, Value default_value = nullptr) const;
    bool contains(std::string_view key) const;

    // The mapping at `key` as a section of its own. Throws platform::KeyError when the key
    // is not configured and platform::TypeError when its value is not a mapping.
    Section section(std::string_view key) const;
    // The same, with `default_section` when the key is not configured.
    Section section(std::string_view key, Section default_section) const;

    const Value& data() const { return data_; }

private:
    friend class Configuration;
    const Value* find(std::string_view key) const;

    Value data_;
};

class Configuration {
public:
    // Follows TESMAR_CONFIG / the default path, read when first asked.
    Configuration() = default;
    // Reads exactly this file when first asked (it must exist).
    explicit Configuration(std::filesystem::path path);

    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Errors of the first read (platform::NotFoundError for a named file that is missing,
    // platform::ParseError for a file that is not a JSON mapping) are thrown from every
    // call until the file is fixed: nothing is cached from a failed read.
    Value get(std::string_view key, Value default_value = nullptr) const;
    bool contains(std::string_view key) const;
    Section section(std::string_view key) const;
    Section section(std::string_view key, Section default_section) const;

    // The file read (or to be read) for the values.
    std::filesystem::path path() const;

    // Points the object at another file (or back at the environment with nullopt) and drops
    // what was read; the next look-up reads afresh.
    void use_file(std::optional<std::filesystem::path> path);

private:
    std::shared_ptr<const Section> snapshot() const;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    mutable std::shared_ptr<const Section> loaded_;
};

// The default place of the configuration file, from the environment as it is now.
// The second member tells whether the user named the file (TESMAR_CONFIG).
std::pair<std::filesystem::path, bool> default_path();

// The process-wide configuration object.
Configuration& cfg();

}  // namespace tesmar::configuration
