// The small exception hierarchy every module throws from, so callers and tests can tell
// kinds of failure apart without parsing messages.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Base of everything the project throws on purpose.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file, directory, member, id or route that does not exist.
class NotFoundError : public Error {
public:
    using Error::Error;
};

// A missing key in a mapping.
class KeyError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind (a list where a mapping was expected, ...).
class TypeError : public Error {
public:
    using Error::Error;
};

// A value of the right kind that cannot be used (a negative offset, a bad number, ...).
class ValueError : public Error {
public:
    using Error::Error;
};

// Input that does not parse (JSON, YAML, XML, zip).
class ParseError : public Error {
public:
    using Error::Error;
};

// A path built from outside input that leaves its root, or is absolute where it must not be.
class RefusedPathError : public Error {
public:
    using Error::Error;
};

// An operating-system call that failed (open, write, fork, ...).
class OSError : public Error {
public:
    using Error::Error;
};

}  // namespace platform
