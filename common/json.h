// A small JSON reader and writer for the files the tools and the bridge read
// and change: the driver's manifest and the runtime's path registry. Objects
// keep their members in file order and numbers keep their text, so a file
// read and written back loses nothing but its spacing. No JSON library: the
// tools must also build where none is installed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace json {

struct Value {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = kNull;
    bool flag = false;  // kBool
    std::string text;  // kString: the decoded UTF-8; kNumber: as written
    std::vector<Value> items;  // kArray
    std::vector<std::pair<std::string, Value>> members;  // kObject, in order

    static Value String(const std::string &s);
    static Value Array();

    // The first member of that name; null when absent or not an object.
    const Value *Find(const std::string &name) const;
    Value *Find(const std::string &name);
};

// The whole text must be one JSON value (a byte-order mark before it is
// allowed). On failure *error says "line L, column C: why".
bool Parse(const std::string &text, Value *out, std::string *error);

// Tab-indented, one member or item a line, UTF-8 left as it is; ends in a
// line break.
std::string Write(const Value &value);

}  // namespace json
