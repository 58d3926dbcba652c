/*
 * EscapeText forwards to the shared support code, Quoted puts quotes around its result, and
 * JsonString does the same around JSON-escaped text.
 */
#include "tools/check_format.h"

#include "support/escaped_text.h"
#include "support/json_text.h"

namespace brackenfold_check {

std::string EscapeText(const std::string& text) { return brackenfold::EscapeText(text); }

std::string Quoted(const std::string& text) { return "\"" + EscapeText(text) + "\""; }

std::string JsonString(const std::string& text) {
    return "\"" + brackenfold::JsonEscape(text) + "\"";
}

}  // namespace brackenfold_check
