// The two printed forms of the configuration document, made in one walk.
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H

#include <string>

class TiXmlDocument;

namespace brackenfold {

// *file gets the text that TiXmlDocument::SaveFile prints (four spaces of
// indentation per depth, one node per line, a line end after the last) and
// *report, unless null, the compact text that SendDocument prints (no
// indentation, no line breaks). Each attribute is encoded once for both.
// The document must hold only a declaration and elements with attributes,
// as the configuration document does; other nodes are not printed.
void PrintConfiguration(const TiXmlDocument& document, std::string* file, std::string* report);

}  // namespace brackenfold

#endif
