// dictConfig: the dictionary form of a logging configuration, as far as this project uses it.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "platform/errors/errors.hpp"
#include "platform/logging/logging.hpp"

namespace platform::logging {

std::vector<Logger*> all_loggers_sorted();  // logging.cpp

namespace {

using json = nlohmann::ordered_json;

// Guards the handler class table: register_handler_class writes it under this lock, and dictConfig
// holds it only while copying a factory out, so the factory itself runs unlocked.
std::mutex g_classes_mutex;
std::map<std::string, HandlerFactory>& handler_classes();

// An absent key gives the fallback; a present key must hold a string, so null or a number throws
// TypeError, e.g. {"mode": 1} fails.
std::string get_text(const json& cfg, const char* key, const std::string& fallback = {}) {
    if (!cfg.contains(key)) return fallback;
    const json& v = cfg.at(key);
    if (!v.is_string()) throw TypeError(std::string("'") + key + "' must be text");
    return v.get<std::string>();
}

// Null counts as absent here, so {"encoding": null} yields nullopt rather than the TypeError
// get_text would throw.
std::optional<std::string> get_opt_text(const json& cfg, const char* key) {
    if (!cfg.contains(key) || cfg.at(key).is_null()) return std::nullopt;
    return get_text(cfg, key);
}

// Every key of cfg must be in allowed; the first stray key in object order throws, and an empty
// object passes.
void check_keys(const json& cfg, std::initializer_list<const char*> allowed) {
    for (auto it = cfg.begin(); it != cfg.end(); ++it) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || it.key() == a;
        if (!ok) throw ValueError("unexpected key '" + it.key() + "'");
    }
}

// An integer is used as given; a string is looked up through levelNumber, and an unknown name
// throws ValueError; anything else, a float or a boolean, throws TypeError.
int check_level(const json& v) {
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) {
        auto n = levelNumber(v.get<std::string>());
        if (!n) throw ValueError("Unknown level: '" + v.get<std::string>() + "'");
        return *n;
    }
    throw TypeError("Level not an integer or a valid string: " + v.dump());
}

// Only these two references are recognised; the stream is taken from io when the handler is built.
std::shared_ptr<io::Stream> resolve_stream(const std::string& ref) {
    if (ref == "ext://sys.stdout") return io::current_stdout();
    if (ref == "ext://sys.stderr") return io::current_stderr();
    throw ValueError("unknown stream '" + ref + "' (known: ext://sys.stdout, ext://sys.stderr)");
}

// Built on first use with the two built-in classes; register_handler_class can add classes or
// replace these under the same names.
std::map<std::string, HandlerFactory>& handler_classes() {
    static auto* m = new std::map<std::string, HandlerFactory>{
        {"logging.StreamHandler",
         [](const json& cfg) -> std::shared_ptr<Handler> {
             // With no "stream" key the handler is built with a null stream pointer.
             check_keys(cfg, {"stream"});
             std::shared_ptr<io::Stream> s;
             if (cfg.contains("stream")) s = resolve_stream(get_text(cfg, "stream"));
             return std::make_shared<StreamHandler>(s);
         }},
        {"logging.FileHandler",
         [](const json& cfg) -> std::shared_ptr<Handler> {
             // "filename" is required, "mode" defaults to "a", and a null or absent "encoding"
             // becomes nullopt.
             check_keys(cfg, {"filename", "mode", "encoding"});
             if (!cfg.contains("filename")) throw ValueError("'filename' is required");
             return std::make_shared<FileHandler>(get_text(cfg, "filename"), get_text(cfg, "mode", "a"),
                                                  get_opt_text(cfg, "encoding"));
         }},
    };
    return *m;
}

// Must run inside a catch block: it rethrows the exception in flight to read its message, so
// callers can wrap any failure with the entry's name.
std::string failure_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Configures one logger in place from an entry already checked by dictConfig; a level is changed
// only when given, while handlers are always replaced.
void configure_logger(Logger& logger, const json& cfg,
                      const std::map<std::string, std::shared_ptr<Handler>>& handlers, bool is_root) {
    if (!cfg.is_object()) throw TypeError("a logger's configuration must be a mapping");
    if (is_root) check_keys(cfg, {"level", "handlers"});
    else check_keys(cfg, {"level", "handlers", "propagate"});
    if (cfg.contains("level")) logger.setLevel(check_level(cfg.at("level")));
    // Every current handler goes, so an entry without "handlers" leaves the logger with none.
    for (auto& h : logger.handlers()) logger.removeHandler(h);
    if (cfg.contains("handlers")) {
        const json& names = cfg.at("handlers");
        if (!names.is_array()) throw TypeError("'handlers' must be a list");
        // Handlers are added in list order, each looked up in the map dictConfig just built.
        for (const json& n : names) {
            if (!n.is_string()) throw TypeError("handler names must be text");
            auto it = handlers.find(n.get<std::string>());
            if (it == handlers.end()) throw ValueError("Unable to add handler '" + n.get<std::string>() + "'");
            logger.addHandler(it->second);
        }
    }
    // A null "propagate" leaves the flag unchanged; the root entry never reaches here, as
    // check_keys refused the key.
    if (!is_root && cfg.contains("propagate") && !cfg.at("propagate").is_null()) {
        const json& p = cfg.at("propagate");
        if (!p.is_boolean()) throw TypeError("'propagate' must be true or false");
        logger.propagate = p.get<bool>();
    }
}

}  // namespace

// A later registration under an existing name replaces the earlier factory, built-ins included.
void register_handler_class(std::string name, HandlerFactory factory) {
    std::lock_guard<std::mutex> g(g_classes_mutex);
    handler_classes()[std::move(name)] = std::move(factory);
}

void dictConfig(const json& config) {
    // A non-object gets the same message as a missing version.
    if (!config.is_object()) throw ValueError("dictionary doesn't specify a version");
    if (!config.contains("version")) throw ValueError("dictionary doesn't specify a version");
    if (config.at("version") != 1) throw ValueError("Unsupported version: " + config.at("version").dump());
    // Only a literal true is refused; false or any other value goes on.
    if (config.contains("incremental") && config.at("incremental") == true)
        throw ValueError("incremental configuration is not supported");
    // Every top-level key must be a known section; anything else, filters for instance, stops the
    // whole call before any change.
    for (auto it = config.begin(); it != config.end(); ++it) {
        static const std::set<std::string> known = {"version", "incremental", "disable_existing_loggers",
                                                    "formatters", "handlers", "loggers", "root"};
        if (!known.count(it.key())) throw ValueError("unsupported configuration section '" + it.key() + "'");
    }
    // Unless told otherwise, loggers not named in "loggers" and not below a named one are
    // disabled.
    bool disable_existing = true;
    if (config.contains("disable_existing_loggers")) {
        const json& d = config.at("disable_existing_loggers");
        if (!d.is_boolean()) throw ValueError("'disable_existing_loggers' must be true or false");
        disable_existing = d.get<bool>();
    }
    const json empty = json::object();
    // An absent section reads as an empty object, so its loop runs zero times.
    auto section = [&](const char* key) -> const json& {
        if (!config.contains(key)) return empty;
        const json& s = config.at(key);
        if (!s.is_object()) throw ValueError(std::string("'") + key + "' must be a mapping");
        return s;
    };

    // Build everything first, so a bad entry leaves the running configuration alone.
    std::map<std::string, std::shared_ptr<Formatter>> formatters;
    const json& fsec = section("formatters");
    for (auto it = fsec.begin(); it != fsec.end(); ++it) {
        try {
            const json& f = it.value();
            if (!f.is_object()) throw TypeError("must be a mapping");
            check_keys(f, {"format", "datefmt", "style", "validate", "class"});
            // Only the base formatter class is accepted, so naming any other class fails the
            // entry.
            if (f.contains("class") && get_text(f, "class") != "logging.Formatter")
                throw ValueError("unknown formatter class '" + get_text(f, "class") + "'");
            const std::string style = get_text(f, "style", "%");
            // Only the length is checked here; the single character goes to Formatter as the
            // style.
            if (style.size() != 1) throw ValueError("Style must be one of: %");
            bool validate = true;
            // A non-boolean "validate" makes get<bool> throw, which the catch below wraps with the
            // formatter's name.
            if (f.contains("validate")) validate = f.at("validate").get<bool>();
            formatters[it.key()] = std::make_shared<Formatter>(get_opt_text(f, "format"), get_opt_text(f, "datefmt"),
                                                               style[0], validate);
        } catch (...) {
            throw ValueError("Unable to configure formatter '" + it.key() + "': " + failure_text());
        }
    }

    std::map<std::string, std::shared_ptr<Handler>> handlers;
    const json& hsec = section("handlers");
    for (auto it = hsec.begin(); it != hsec.end(); ++it) {
        try {
            const json& h = it.value();
            if (!h.is_object()) throw TypeError("must be a mapping");
            // A missing "class" reads as empty and is reported as required.
            const std::string cls = get_text(h, "class");
            if (cls.empty()) throw ValueError("'class' is required");
            HandlerFactory factory;
            {
                std::lock_guard<std::mutex> g(g_classes_mutex);
                auto f = handler_classes().find(cls);
                if (f == handler_classes().end()) throw ValueError("unknown handler class '" + cls + "'");
                factory = f->second;
            }
            // The factory sees every key but these three, e.g. {"class": "logging.FileHandler",
            // "filename": "a.log", "level": "INFO"} passes {"filename": "a.log"}, and its own
            // check_keys refuses the rest.
            json rest = json::object();
            for (auto kv = h.begin(); kv != h.end(); ++kv)
                if (kv.key() != "class" && kv.key() != "level" && kv.key() != "formatter") rest[kv.key()] = kv.value();
            std::shared_ptr<Handler> handler = factory(rest);
            if (h.contains("formatter")) {
                // Formatters can be named only from this same call's "formatters" section, which
                // was built first.
                auto f = formatters.find(get_text(h, "formatter"));
                if (f == formatters.end()) throw ValueError("Unable to set formatter '" + get_text(h, "formatter") + "'");
                handler->setFormatter(f->second);
            }
            if (h.contains("level")) handler->setLevel(check_level(h.at("level")));
            // The handler takes its section key as its name.
            handler->set_name(it.key());
            handlers[it.key()] = std::move(handler);
        } catch (...) {
            throw ValueError("Unable to configure handler '" + it.key() + "': " + failure_text());
        }
    }

    // Check the logger entries before touching any logger.
    const json& lsec = section("loggers");
    // Repeats configure_logger's checks on every entry, so a bad entry stops the call before any
    // logger is touched.
    for (auto it = lsec.begin(); it != lsec.end(); ++it) {
        const json& l = it.value();
        try {
            if (!l.is_object()) throw TypeError("must be a mapping");
            check_keys(l, {"level", "handlers", "propagate"});
            if (l.contains("level")) check_level(l.at("level"));
            if (l.contains("handlers"))
                for (const json& n : l.at("handlers"))
                    if (!n.is_string() || !handlers.count(n.get<std::string>()))
                        throw ValueError("Unable to add handler " + n.dump());
            // Null is accepted here as in configure_logger, where it leaves propagate unchanged.
            if (l.contains("propagate") && !l.at("propagate").is_boolean() && !l.at("propagate").is_null())
                throw TypeError("'propagate' must be true or false");
        } catch (...) {
            throw ValueError("Unable to configure logger '" + it.key() + "': " + failure_text());
        }
    }
    // The root entry takes only "level" and "handlers"; "propagate" is refused by check_keys.
    if (config.contains("root")) {
        const json& r = config.at("root");
        try {
            if (!r.is_object()) throw TypeError("must be a mapping");
            check_keys(r, {"level", "handlers"});
            if (r.contains("level")) check_level(r.at("level"));
            if (r.contains("handlers"))
                for (const json& n : r.at("handlers"))
                    if (!n.is_string() || !handlers.count(n.get<std::string>()))
                        throw ValueError("Unable to add handler " + n.dump());
        } catch (...) {
            throw ValueError("Unable to configure root logger: " + failure_text());
        }
    }

    // Apply.
    std::vector<Logger*> existing = all_loggers_sorted();
    // configured collects the named loggers; children collects existing loggers below any of them.
    std::set<std::string> configured;
    std::set<Logger*> children;
    for (auto it = lsec.begin(); it != lsec.end(); ++it) {
        configured.insert(it.key());
        // The trailing dot makes "app" match "app.db" but not "application".
        const std::string prefix = it.key() + ".";
        // existing was listed before any getLogger call here, so a logger first created for a
        // configured name is not in it.
        for (Logger* l : existing)
            if (l->name().compare(0, prefix.size(), prefix) == 0) children.insert(l);
        configure_logger(getLogger(it.key()), it.value(), handlers, false);
    }
    // A logger that is neither named nor below a named one only has disabled set, so with
    // disable_existing_loggers false a logger disabled by an earlier call is enabled again.
    for (Logger* l : existing) {
        if (configured.count(l->name())) continue;
        if (children.count(l)) {
            // A descendant of a configured logger goes back to passing records up.
            l->setLevel(NOTSET);
            for (auto& h : l->handlers()) l->removeHandler(h);
            l->propagate = true;
        } else {
            l->disabled = disable_existing;
        }
    }
    // Each named logger ends enabled, even one an earlier call disabled.
    for (auto& name : configured) getLogger(name).disabled = false;
    // The root is configured last, under the empty name, and only when a "root" section is given.
    if (config.contains("root")) configure_logger(getLogger(""), config.at("root"), handlers, true);
}

}  // namespace platform::logging
