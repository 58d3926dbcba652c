// The module reads integers as TiXmlElement::QueryIntAttribute does, without
// its sscanf: same verdict and same value for every text.
#include "config/module_sections.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>

namespace brackenfold_test {
namespace {

// Takes the expected verdict and value from TinyXML at run time instead of a written table, so an
// overflowing text such as "2147483648" needs no fixed answer here: whatever the library reads is
// what QueryInt must read.
void ExpectAsTinyXml(const std::string& text) {
    SCOPED_TRACE("\"" + text + "\"");
    TiXmlElement element("Input");
    element.SetAttribute("Number", text);
    int expected = 0;
    const bool expectedRead = element.QueryIntAttribute("Number", &expected) == TIXML_SUCCESS;
    int32_t value = 12345;
    EXPECT_EQ(brackenfold::QueryInt(element, "Number", &value), expectedRead);
    // After a refusal only the verdict is compared; what QueryInt leaves in value for an
    // unreadable text is not checked here.
    if (expectedRead) {
        EXPECT_EQ(value, expected);
    }
}

TEST(ModuleSectionsTest, IntegersReadAsQueryIntAttributeReadsThem) {
    // Covers leading white space, signs, trailing characters ("12ab" reads as 12) and both sides
    // of the 32-bit and 64-bit limits.
    const char* const texts[] = {
        "0",
        "7",
        "-1",
        "+5",
        "  5",
        "\t\n\v\f\r9",
        "12ab",
        "8:00",
        "0x3e",
        "010",
        "-0",
        "+",
        "-",
        "",
        " ",
        "+-1",
        "-+1",
        "- 5",
        "2147483647",
        "2147483648",
        "-2147483648",
        "-2147483649",
        "4294967295",
        "4294967296",
        "99999999999",
        "-99999999999",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "\xef\xbc\x91",
        "1e3",
        "3.5",
        " +0007 ",
    };
    for (const char* text : texts) ExpectAsTinyXml(text);

    // Seeded with a constant and reduced by plain remainders, so each run tries the same texts and
    // a failure can be repeated. Lengths run from 0 to 23.
    std::mt19937 random(20261223);
    const std::string alphabet = " \t\n+-0123456789ax.";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const size_t length = random() % 24;
        for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        ExpectAsTinyXml(text);
    }
}

TEST(ModuleSectionsTest, AbsentAttributeIsNoInteger) {
    TiXmlElement element("Input");
    int32_t value = 3;
    EXPECT_FALSE(brackenfold::QueryInt(element, "Number", &value));
    EXPECT_EQ(value, 3);
}

}  // namespace
}  // namespace brackenfold_test
