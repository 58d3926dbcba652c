// A small JSON reader for tests that read the tools' --json output.
#ifndef BRACKENFOLD_TESTS_E2E_JSON_VALUE_H
#define BRACKENFOLD_TESTS_E2E_JSON_VALUE_H

#include <string>
#include <utility>
#include <vector>

namespace brackenfold_test {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type Kind = Type::Null;
    bool Bool = false;
    double Number = 0;
    std::string String;
    std::vector<JsonValue> Array;
    std::vector<std::pair<std::string, JsonValue>> Object;  // in document order

    // The member named key of an object; a Null value when there is none.
    const JsonValue& operator[](const std::string& key) const;
};

// Parses exactly one JSON value (white space around it allowed); false on
// anything that is not JSON.
bool ParseJson(const std::string& text, JsonValue* value);

}  // namespace brackenfold_test

#endif
