/*
 * Turns fractional epoch seconds into the host's local calendar time plus a truncated microsecond
 * part.
 */
#include "tesmar/utils/utils.hpp"

#include <cmath>

namespace tesmar::utils {

DateTime get_time(double seconds) {
    DateTime out;
    const double whole = std::floor(seconds);
    const std::time_t t = static_cast<std::time_t>(whole);
    localtime_r(&t, &out.tm);
    out.microsecond = static_cast<int>((seconds - whole) * 1e6);
    return out;
}

}  // namespace tesmar::utils
