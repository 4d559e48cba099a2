// The live channel's table of tails: tail kind ("tasklog", "readfile", "section_log") -> name
// of what is followed -> client id -> TailRecord. A stop is asked by raising a record's flag;
// the tail that owns the record takes it out when it next looks.
#pragma once

#include <optional>
#include <string>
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

class TailTable {
public:
    // Each level keeps its keys in the order they came in, as the table is shown.
    using Records = nlohmann::ordered_map<std::string, TailRecord>;  // client id -> record

    // A fresh record (flag down) for the client, in place of any it had under this key.
    void enter(const std::string& event_name, const std::string& name, const std::string& sid) {
        kinds_[event_name][name][sid] = TailRecord{};
    }

    // The records under a kind and a name, one per client; nullptr (and nothing made) when none.
    Records* records(const std::string& event_name, const std::string& name) {
        auto names = kinds_.find(event_name);
        if (names == kinds_.end()) return nullptr;
        auto sids = names->second.find(name);
        return sids == names->second.end() ? nullptr : &sids->second;
    }

    TailRecord* find(const std::string& event_name, const std::string& name, const std::string& sid) {
        Records* sids = records(event_name, name);
        if (sids == nullptr) return nullptr;
        auto record = sids->find(sid);
        return record == sids->end() ? nullptr : &record->second;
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
    nlohmann::ordered_map<std::string, nlohmann::ordered_map<std::string, Records>> kinds_;
};

}  // namespace tesmar::log::commands::liveview_core
