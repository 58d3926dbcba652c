// Plain words for a file in which the parser finds no element, beside the
// parser's own description ("Error document empty." says nothing about a
// file of JSON). Stateless.
#ifndef BRACKENFOLD_TOOLS_CHECK_HINTS_H
#define BRACKENFOLD_TOOLS_CHECK_HINTS_H

#include <string>

#include "tools/check_columns.h"

class TiXmlDocument;

namespace brackenfold_check {

// What is wrong with a file whose document has no element (parsed or cut
// short by "Error document empty."): "the file is empty", "not an XML
// document: it starts with "hello", not with "<"", a UTF-16 file, or markup
// that the parser passes over ("<1>"). bytes: the file as read; text and
// columns: what the parser read of it (ParserText, ColumnMap). Empty when the
// document holds elements or nothing better than the parser's words is known
// (a declaration or comments only).
std::string NotXmlHint(const std::string& bytes, const std::string& text,
                       const TiXmlDocument& document, const ColumnMap& columns);

}  // namespace brackenfold_check

#endif
