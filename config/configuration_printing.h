// How the configuration document's lines are printed, as TinyXML prints
// them. BuildConfiguration prints the tables with these, without building a
// document tree.
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_PRINTING_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace brackenfold {

// The file form, a piece at a time: each line with four spaces of
// indentation per depth and a line end. With no text given it only counts
// the bytes, without printing or encoding anything, so that the text can be
// printed into exactly the memory that it takes. Not thread-safe.
class ConfigurationPrinter {
  public:
    explicit ConfigurationPrinter(std::string* file) : file_(file) {}

    void BeginLine(int depth);
    // Markup as it stands.
    void Text(const char* text);
    // ' name="value"' for an integer attribute set with SetAttribute(int).
    void IntAttribute(const char* name, int32_t value);
    // ' name="value"' as TiXmlAttribute prints a text attribute: the value
    // encoded with TiXmlBase::EncodeString, in single quotes when it holds a
    // double quote. name needs no encoding.
    void TextAttribute(const char* name, const std::string& value);
    void EndLine();

    // The bytes of the file form so far, printed or not.
    size_t FileBytes() const { return bytes_; }

  private:
    std::string* const file_;
    size_t bytes_ = 0;
};

// Turns the file form into the compact form in place: every line without
// its indentation and line end. A line holds no line end of its own, since
// TinyXML's encoding escapes every control character of a value.
void CompactConfiguration(std::string* text);

}  // namespace brackenfold

#endif
