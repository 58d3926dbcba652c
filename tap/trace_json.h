// A reader for the flat JSON objects of a trace line: keys mapped to strings,
// integers or booleans, nothing nested. Refuses anything else, and anything
// malformed, with a message that says what and where (a byte offset).
//
// Thread-safe: no state outside its arguments.
#ifndef BRACKENFOLD_TAP_TRACE_JSON_H
#define BRACKENFOLD_TAP_TRACE_JSON_H

#include <stdint.h>

#include <map>
#include <string>

namespace brackenfold_tap {

struct FlatJsonValue {
    enum class Type { String, Integer, Boolean } Kind = Type::String;
    std::string Text;     // String: the decoded bytes
    int64_t Integer = 0;  // Integer
    bool Boolean = false;  // Boolean
};

using FlatJsonObject = std::map<std::string, FlatJsonValue>;

// Parses text as one object. Strings take every JSON escape, \uXXXX
// surrogate pairs included, and decode to UTF-8; integers are decimal
// without fraction or exponent and fit in int64_t. A key that appears twice,
// nesting, null, fractions and trailing bytes other than white space are
// refused. False with *error set on any refusal; *object is then unspecified.
bool ParseFlatJson(const std::string& text, FlatJsonObject* object, std::string* error);

}  // namespace brackenfold_tap

#endif
