// How the configuration document's attributes and lines are printed, as
// TinyXML prints them. TriggerPlugin::BuildConfiguration prints the tables
// with these, without building a document tree.
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H

#include <stdint.h>

#include <string>

namespace brackenfold {

// Appends ' name="value"' as TiXmlAttribute prints a text attribute: both
// encoded with TiXmlBase::EncodeString, the value in single quotes when it
// holds a double quote.
void AppendTextAttribute(const char* name, const std::string& value, std::string* out);
// Appends ' name="value"' for an integer attribute set with SetAttribute(int).
void AppendIntAttribute(const char* name, int32_t value, std::string* out);

// The file form and the compact form side by side: each line once with the
// file's indentation (four spaces per depth) and line end, once bare.
class ConfigurationPrinter {
  public:
    // report may be null: only the file form is printed.
    ConfigurationPrinter(std::string* file, std::string* report) : file_(file), report_(report) {}
    void Line(int depth, const std::string& text);

  private:
    std::string* const file_;
    std::string* const report_;
};

}  // namespace brackenfold

#endif
