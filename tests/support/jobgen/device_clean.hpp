// Generator of device-clean archives: the report "CleanResultsDetails.yaml" (tasks, their
// devices and each device's steps, with integer step keys and plain YAML timestamps), one task
// log per task in the task-log line format with every slice's byte and line positions taken
// while the log is written, and the job's health record.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tesmar::testsupport {

struct DeviceCleanJob {
    std::string report;                        // CleanResultsDetails.yaml
    std::map<std::string, std::string> files;  // member name -> bytes (task logs, health record)
    // Section name (task id, device id, or "<device id>/<step name>") -> its log slice.
    std::map<std::string, std::string> slices;
};

// Two tasks: "clean-edge" (devices edge1 and edge2, three steps each; edge2 fails its reload)
// and "clean-core" (device core1, two steps). Every step runs one device command.
DeviceCleanJob make_device_clean_job();

// Writes the report and every file as a zip. Throws std::runtime_error on failure.
void write_device_clean_zip(const DeviceCleanJob& job, const std::filesystem::path& zip_path);

}  // namespace tesmar::testsupport
