/*
 * Error helpers that throw platform::KeyError, with the key in quotes or with an AttrDict-style
 * missing-attribute message.
 */
#include "tesmar/datastructures/datastructures.hpp"

#include "platform/errors/errors.hpp"

namespace tesmar::datastructures {

void throw_missing_key(std::string_view key) { throw platform::KeyError("'" + std::string(key) + "'"); }

void throw_missing_attribute(std::string_view name) {
    throw platform::KeyError("'AttrDict' object has no attribute '" + std::string(name) + "'");
}

}  // namespace tesmar::datastructures
