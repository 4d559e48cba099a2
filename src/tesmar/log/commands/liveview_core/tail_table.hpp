// The live channel's table of tails: tail kind ("tasklog", "readfile", "section_log") -> name
// of what is followed -> client id -> TailRecord. A stop is asked by raising a record's flag;
// the tail that owns the record takes it out when it next looks.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace tesmar::log::commands::liveview_core {

struct TailRecord {
    bool stop_tailing = false;
    // The reporter's stop record, for a section tail that the reporter stopped.
    std::optional<nlohmann::ordered_json> data;

    nlohmann::ordered_json to_value() const {
        nlohmann::ordered_json v = nlohmann::ordered_json::object();
        v["stop_tailing"] = stop_tailing;
        if (data) v["data"] = *data;
        return v;
    }
};

// A mapping by text that keeps its keys in the order they were first entered (the table is
// shown in that order); lookups are by hash, so thousands of section ids stay cheap.
template <class V>
class InsertionOrdered {
public:
    using Items = std::list<std::pair<const std::string, V>>;

    InsertionOrdered() = default;
    InsertionOrdered(InsertionOrdered&&) = default;  // list iterators survive a move
    InsertionOrdered& operator=(InsertionOrdered&&) = default;
    InsertionOrdered(const InsertionOrdered&) = delete;
    InsertionOrdered& operator=(const InsertionOrdered&) = delete;

    V* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const std::string& key) const { return const_cast<InsertionOrdered*>(this)->find(key); }

    // The value at `key`, entered at the end when it is missing.
    V& operator[](const std::string& key) {
        if (V* found = find(key)) return *found;
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        index_.emplace(key, std::prev(items_.end()));
        return items_.back().second;
    }

    void erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        items_.erase(it->second);
        index_.erase(it);
    }

    bool empty() const { return items_.empty(); }
    typename Items::iterator begin() { return items_.begin(); }
    typename Items::iterator end() { return items_.end(); }
    typename Items::const_iterator begin() const { return items_.begin(); }
    typename Items::const_iterator end() const { return items_.end(); }

private:
    Items items_;
    std::unordered_map<std::string, typename Items::iterator> index_;
};

class TailTable {
public:
    using Records = InsertionOrdered<TailRecord>;  // client id -> record

    // A fresh record (flag down) for the client, in place of any it had under this key.
    void enter(const std::string& event_name, const std::string& name, const std::string& sid) {
        kinds_[event_name][name][sid] = TailRecord{};
    }

    // The records under a kind and a name, one per client; nullptr (and nothing made) when none.
    Records* records(const std::string& event_name, const std::string& name) {
        auto* names = kinds_.find(event_name);
        return names != nullptr ? names->find(name) : nullptr;
    }

    TailRecord* find(const std::string& event_name, const std::string& name, const std::string& sid) {
        Records* sids = records(event_name, name);
        return sids != nullptr ? sids->find(sid) : nullptr;
    }

    // Takes the record out when its flag is up; nullopt (and nothing changed) otherwise.
    std::optional<TailRecord> take_if_stopped(const std::string& event_name, const std::string& name,
                                              const std::string& sid) {
        TailRecord* record = find(event_name, name, sid);
        if (record == nullptr || !record->stop_tailing) return std::nullopt;
        TailRecord taken = std::move(*record);
        records(event_name, name)->erase(sid);
        return taken;
    }

    void erase(const std::string& event_name, const std::string& name, const std::string& sid) {
        if (Records* sids = records(event_name, name)) sids->erase(sid);
    }

    // Drops every record of a client; the kinds and names stay.
    void forget_client(const std::string& sid) {
        for (auto& [event_name, names] : kinds_) {
            for (auto& [name, sids] : names) sids.erase(sid);
        }
    }

    // The table as the mapping of mappings it stands for, in the order its keys came in.
    nlohmann::ordered_json to_value() const {
        nlohmann::ordered_json v = nlohmann::ordered_json::object();
        for (const auto& [event_name, names] : kinds_) {
            nlohmann::ordered_json& by_name = v[event_name] = nlohmann::ordered_json::object();
            for (const auto& [name, sids] : names) {
                nlohmann::ordered_json& by_sid = by_name[name] = nlohmann::ordered_json::object();
                for (const auto& [sid, record] : sids) by_sid[sid] = record.to_value();
            }
        }
        return v;
    }

private:
    InsertionOrdered<InsertionOrdered<Records>> kinds_;
};

}  // namespace tesmar::log::commands::liveview_core
