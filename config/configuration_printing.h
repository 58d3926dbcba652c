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

// The file form: each line with four spaces of indentation per depth and a
// line end. With no text given it only counts the bytes, so that the text
// can be printed into exactly the memory that it takes.
class ConfigurationPrinter {
  public:
    explicit ConfigurationPrinter(std::string* file) : file_(file) {}
    void Line(int depth, const std::string& text);

    // The bytes of the file form so far, printed or not.
    size_t FileBytes() const { return fileBytes_; }

  private:
    std::string* const file_;
    size_t fileBytes_ = 0;
};

// Turns the file form into the compact form in place: every line without
// its indentation and line end. A line holds no line end of its own, since
// TinyXML's encoding escapes every control character of a value.
void CompactConfiguration(std::string* text);

}  // namespace brackenfold

#endif
