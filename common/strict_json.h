// The JSON files other programs own (the runtime's path registry, a driver's
// manifest), read and written with nlohmann-json in its order-keeping form.
// Stricter than the library alone: a file that other readers would read
// otherwise, or refuse, is refused here too.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace strict_json {

using Value = nlohmann::ordered_json;

// The numbers the library would write otherwise than they were written
// ("1E2" as 100.0, "-0" as 0, "123456789012345678901" rounded to 17 digits),
// by JSON pointer: the value read and the text it was read from. The file is
// another program's, so its numbers go back as they came.
using Numbers = std::map<std::string, std::pair<Value, std::string>>;

// The whole text must be one JSON value (a byte-order mark before it is
// allowed). Refused besides what is not JSON: a member name twice in one
// object (the library would keep one, other readers the other), a NUL byte
// (the library takes it for the end of the text), objects and arrays nested
// more than 64 deep. The library itself refuses text that is not UTF-8 and
// lone surrogate escapes. On failure *error says "line L, column C: why", or
// which name repeats and where. *numbers, when given: each number whose text
// the library would not write back. Never throws.
bool Parse(const std::string &text, Value *out, std::string *error, Numbers *numbers = nullptr);

// Tab-indented, one member or item a line, UTF-8 left as it is; ends in a
// line break. A number found in *numbers at its place, with the same value,
// is written as the text it was read from. False (with *error) when a string
// is not UTF-8. Never throws.
bool Write(const Value &value, std::string *out, std::string *error, const Numbers *numbers = nullptr);

}  // namespace strict_json
