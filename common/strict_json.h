// The JSON files other programs own (the runtime's path registry, a driver's
// manifest), read and written with nlohmann-json in its order-keeping form.
// Stricter than the library alone: a file that other readers would read
// otherwise, or refuse, is refused here too.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace strict_json {

using Value = nlohmann::ordered_json;

// The whole text must be one JSON value (a byte-order mark before it is
// allowed). Refused besides what is not JSON: a member name twice in one
// object (the library would keep one, other readers the other), a NUL byte
// (the library takes it for the end of the text), objects and arrays nested
// more than 64 deep. The library itself refuses text that is not UTF-8 and
// lone surrogate escapes. On failure *error says "line L, column C: why", or
// which name repeats and where. Never throws.
bool Parse(const std::string &text, Value *out, std::string *error);

// Tab-indented, one member or item a line, UTF-8 left as it is; ends in a
// line break. False (with *error) when a string is not UTF-8. Never throws.
bool Write(const Value &value, std::string *out, std::string *error);

}  // namespace strict_json
