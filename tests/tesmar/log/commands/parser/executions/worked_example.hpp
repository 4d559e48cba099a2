// The task log the execution tests share: the framework's line format, and nine lines that hold
// two executions on edge1 (a command with its output, then a config block).
#pragma once

#include <string>
#include <vector>

namespace executions_example {

// One task-log line of host `host`, without its line end.
inline std::string task_line(int seq, const std::string& time, const std::string& message,
                             const std::string& host = "harbor") {
    return std::to_string(seq) + ": " + host + ": 2024-03-05T" + time + ": %SCRIPT-6-INFO: %[pid=4312][pname=Task-1]: " +
           message;
}

// The nine lines, without their line ends.
inline std::vector<std::string> nine_lines() {
    return {
        task_line(1207, "09:12:40", "Checking the clock"),
        task_line(1208, "09:12:41", "+++ edge1: executing command 'show clock' +++"),
        "show clock",
        "09:12:41.532 UTC Tue Mar 5 2024",
        "edge1#",
        task_line(1209, "09:12:42", "+++ edge1: config +++"),
        "interface loop0",
        " description lab",
        task_line(1210, "09:12:43", "Done"),
    };
}

}  // namespace executions_example
