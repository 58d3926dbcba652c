#include "config/configuration_printing.h"

#include <tinyxml.h>

namespace brackenfold {

namespace {

constexpr const char* Indent = "    ";

// Prints as TiXmlPrinter does, once with the file's indentation and line
// breaks and once in stream form.
class DualPrinter : public TiXmlVisitor {
  public:
    DualPrinter(std::string* file, std::string* report) : file_(file), report_(report) {}

    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* attribute) override {
        std::string tag = "<";
        tag += element.Value();
        for (; attribute != nullptr; attribute = attribute->Next()) {
            tag += ' ';
            attribute->Print(nullptr, 0, &tag);
        }
        tag += element.FirstChild() == nullptr ? " />" : ">";
        Line(tag);
        ++depth_;
        return true;
    }

    bool VisitExit(const TiXmlElement& element) override {
        --depth_;
        if (element.FirstChild() != nullptr) Line(std::string("</") + element.Value() + ">");
        return true;
    }

    bool Visit(const TiXmlDeclaration& declaration) override {
        std::string text;
        declaration.Print(nullptr, 0, &text);
        Line(text);
        return true;
    }

  private:
    void Line(const std::string& text) {
        for (int i = 0; i < depth_; ++i) *file_ += Indent;
        *file_ += text;
        *file_ += '\n';
        if (report_ != nullptr) *report_ += text;
    }

    std::string* const file_;
    std::string* const report_;
    int depth_ = 0;
};

}  // namespace

void PrintConfiguration(const TiXmlDocument& document, std::string* file, std::string* report) {
    DualPrinter printer(file, report);
    document.Accept(&printer);
}

}  // namespace brackenfold
