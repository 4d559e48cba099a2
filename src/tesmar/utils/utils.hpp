// Framework helpers used by the logging half.
#pragma once

#include <ctime>

namespace tesmar::utils {

// A calendar time with its fraction of a second.
struct DateTime {
    std::tm tm{};
    int microsecond = 0;
    // The broken-down time (year, month, day, hour, minute, second, weekday, day of the
    // year, daylight-saving flag).
    std::tm timetuple() const { return tm; }
};

// The calendar time that log time stamps show for `seconds` since the epoch: the host's
// local time.
DateTime get_time(double seconds);

}  // namespace tesmar::utils
