/*
 * Tests TinyXMLPrinter and its base XMLPrinter. Each document is parsed by tinyxml2 with
 * whitespace preserved and walked by the printer as a visitor, then the printer's buffer is
 * compared byte for byte. Every printed document starts with kBom, written once even when the
 * input had one. Elements are indented four spaces per level, and the constructor flag picks "\n"
 * or "\r\n" line ends. The parameterized suite is a table of PrintCase rows, each named in the
 * test output.
 */
#include <gtest/gtest.h>

#include <string>

#include <tinyxml2.h>

#include "base/io/xml_printer.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct PrintCase {
    const char* name;
    const char* input;
    bool processEntities;
    bool crlf;
    std::string expected;  // after the byte order mark
};

// Gtest calls this overload when showing a parameter, so failures print the case name instead of
// the struct's raw bytes.
void PrintTo(const PrintCase& c, std::ostream* out) { *out << c.name; }

// With processEntities false, tinyxml2 keeps entity references as raw text. The printer must then
// write them unchanged instead of escaping the '&' again.
std::string printDocument(const char* xml, bool processEntities, bool crlf)
{
    // White space kept, so that line ends inside text reach the printer.
    tinyxml2::XMLDocument document(processEntities, tinyxml2::PRESERVE_WHITESPACE);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(document.Parse(xml), tinyxml2::XML_SUCCESS) << xml;
    TinyXMLPrinter printer(crlf);
    document.Accept(&printer);
    return printer.getBuffer();
}

class PrintsDocument : public testing::TestWithParam<PrintCase> {};

TEST_P(PrintsDocument, ExactBytes)
{
    const PrintCase& c = GetParam();
    EXPECT_EQ(printDocument(c.input, c.processEntities, c.crlf), kBom + c.expected);
}

// From the table, '&' and '<' are escaped in text and attributes, quotes only in attributes, and
// '>' never. With crlf, "\n" inside text, attribute values and CDATA becomes "\r\n", while
// comments and processing instructions keep their bare "\n". The lambda turns each row's name into
// the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    XMLPrinter, PrintsDocument,
    testing::Values(
        PrintCase{"DeclarationRootTextAndEmpty", "<?xml version=\"1.0\"?><root><inner>text</inner><empty/></root>",
                  true, false, "<?xml version=\"1.0\"?>\n<root>\n    <inner>text</inner>\n    <empty/>\n</root>\n"},
        PrintCase{"SameWithCrLf", "<?xml version=\"1.0\"?><root><inner>text</inner><empty/></root>", true, true,
                  "<?xml version=\"1.0\"?>\r\n<root>\r\n    <inner>text</inner>\r\n    <empty/>\r\n</root>\r\n"},
        PrintCase{"AttributesOnEmptyElement", "<r><e a=\"1\" b=\"two\"/></r>", true, false,
                  "<r>\n    <e a=\"1\" b=\"two\"/>\n</r>\n"},
        PrintCase{"NestedIndentation", "<a><b><c>x</c></b></a>", true, false,
                  "<a>\n    <b>\n        <c>x</c>\n    </b>\n</a>\n"},
        PrintCase{"LoneEmptyRoot", "<r/>", true, false, "<r/>\n"},
        PrintCase{"CommentBeforeRoot", "<!--note--><r><a/></r>", true, false, "<!--note-->\n<r>\n    <a/>\n</r>\n"},
        PrintCase{"CommentAndUnknownInside", "<r><!--c--><!DOCTYPE x></r>", true, false,
                  "<r>\n    <!--c-->\n    <!DOCTYPE x>\n</r>\n"},
        PrintCase{"EntitiesInText", "<r>a &amp; b &lt; c &gt; d</r>", true, false, "<r>a &amp; b &lt; c > d</r>\n"},
        PrintCase{"EntitiesInAttribute", "<r v=\"&quot;q&quot; &apos;s&apos; &amp; &lt; &gt;\"/>", true, false,
                  "<r v=\"&quot;q&quot; &apos;s&apos; &amp; &lt; >\"/>\n"},
        PrintCase{"NoEntityProcessingKeepsText", "<r v=\"&amp;x\">a &amp; b &lt; c</r>", false, false,
                  "<r v=\"&amp;x\">a &amp; b &lt; c</r>\n"},
        PrintCase{"CrLfInsideTextAndAttribute", "<r v=\"x&#10;y\">a\nb</r>", true, true,
                  "<r v=\"x\r\ny\">a\r\nb</r>\r\n"},
        PrintCase{"CrLfWithoutEntityProcessing", "<r v=\"&lt;\">a\nb &amp;</r>", false, true,
                  "<r v=\"&lt;\">a\r\nb &amp;</r>\r\n"},
        PrintCase{"CrLfLeavesCommentAndDeclaration", "<?pi a\nb?><r><!--x\ny--></r>", true, true,
                  "<?pi a\nb?>\r\n<r>\r\n    <!--x\ny-->\r\n</r>\r\n"},
        PrintCase{"CData", "<r><![CDATA[a<&\nb]]></r>", true, false, "<r><![CDATA[a<&\nb]]></r>\n"},
        PrintCase{"CDataWithCrLf", "<r><![CDATA[a<&\nb]]></r>", true, true, "<r><![CDATA[a<&\r\nb]]></r>\r\n"},
        // Bytes from 0x80 up are negative as char: they must pass through unchanged.
        PrintCase{"NonAsciiTextUnchanged", "<r n=\"\xC3\xA9\xE2\x82\xAC\xFF\">\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</r>",
                  true, true, "<r n=\"\xC3\xA9\xE2\x82\xAC\xFF\">\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</r>\r\n"},
        PrintCase{"ExistingBomWrittenOnce", "\xEF\xBB\xBF<r/>", true, false, "<r/>\n"}),
    [](const testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

TEST(XMLPrinter, PrintGrowsBufferForLongArguments)
{
    // Measuring and formatting both consume the argument list.
    XMLPrinter printer(false);
    std::string longName(5000, 'n');
    // Each print call appends formatted text to the buffer in call order. A 5000-character
    // argument exercises the growing path, and the empty "%s" adds nothing.
    printer.print("<%s %d %s>", longName.c_str(), 42, "tail");
    printer.print("%s", "");
    printer.print("[%c]", 'z');
    EXPECT_EQ(printer.getBuffer(), "<" + longName + " 42 tail>[z]");
}

TEST(XMLPrinter, PrintStringReplacesOnlyMappedCodesBelow64)
{
    // The table is indexed by character code with kTableSize slots, and a null slot means copy the
    // character. Mapped codes are replaced; 0x7F and 0xC0 pass through, and a null table copies
    // the text unchanged.
    const char* table[XMLPrinter::kTableSize] = {};
    table[int('&')] = "[amp]";
    table[0x01] = "[1]";
    XMLPrinter printer(false);
    printer.printString("a&b\x01\x7F\xC0&", table);
    printer.printString("", table);
    printer.printString("&", nullptr);
    EXPECT_EQ(printer.getBuffer(), "a[amp]b[1]\x7F\xC0[amp]&");
}

TEST(XMLPrinter, BuiltDocumentAlwaysEndsWithLineEnd)
{
    // The document is built in code rather than parsed, with no declaration. The output shows '"'
    // escaped as &quot; in the attribute, '<' escaped in the text, and a final line end.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("settings");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* filter = document.NewElement("filter");
    root->InsertEndChild(filter);
    filter->SetAttribute("path", "a\"b");
    filter->InsertEndChild(document.NewText("x<y"));
    TinyXMLPrinter printer(false);
    document.Accept(&printer);
    EXPECT_EQ(printer.getBuffer(), kBom + "<settings>\n    <filter path=\"a&quot;b\">x&lt;y</filter>\n</settings>\n");
}

}  // namespace
