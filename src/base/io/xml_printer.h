// Turns a tinyxml2 document back into XML text in memory, for saving settings
// documents.
//
// Output: a UTF-8 byte order mark, then the nodes indented by four spaces per
// level, with LF or CR LF line ends (crlf) so that a file keeps the line ends it
// was loaded with. Inside an element that holds text no line breaks are added.
// Usage: TinyXMLPrinter printer(crlf); document.Accept(&printer); then write
// printer.getBuffer(). The element names on the printer's stack point into the
// document, which must outlive the traversal. One thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "base/log/log.h"

// The text writer under TinyXMLPrinter. An entity table maps the character
// codes 0..63 to a replacement text, or null where the character is kept.
class XMLPrinter {
public:
    static constexpr int kTableSize = 64;
    using EntityTable = const char* const*;

    explicit XMLPrinter(bool crlf);
    virtual ~XMLPrinter();
    XMLPrinter(const XMLPrinter&) = delete;
    XMLPrinter& operator=(const XMLPrinter&) = delete;

    // printf-style append.
    void print(const char* format, ...) GLIMMARK_PRINTF(2, 3);
    void printV(const char* format, va_list args) GLIMMARK_PRINTF(2, 0);
    // Appends text, replacing the characters that table maps; a null table appends it unchanged.
    void printString(const char* text, EntityTable table);

    void pushDeclaration(const char* text);
    void openElement(const char* name);
    void pushAttribute(const char* name, const char* value, EntityTable table);
    void closeElement();
    // A CDATA section is written with table applied inside it (line ends only).
    void pushText(const char* text, bool cdata, EntityTable table);
    void pushComment(const char* text);
    void pushUnknown(const char* text);
    // Ends a start tag that is still open with ">".
    void closeOpenStartTag();

    void setProcessEntities(bool value) { processEntities = value; }
    bool getProcessEntities() const { return processEntities; }
    bool getCrlf() const { return crlf; }
    const std::string& getBuffer() const { return buffer; }

private:
    void lineEnd();
    void indent();
    // Line end and indentation before markup that starts a new line.
    void beginMarkupLine();

    bool firstElement = true;  // nothing but the byte order mark written yet
    int32_t depth = 0;         // open elements
    int32_t textDepth = -1;    // depth of the element whose text is being written, -1 when none
    bool processEntities = true;
    bool elementJustOpened = false;
    bool crlf;
    std::vector<const char*> stack;  // names of the open elements, owned by the document
    std::string buffer;
};

class TinyXMLPrinter : public tinyxml2::XMLVisitor {
public:
    explicit TinyXMLPrinter(bool crlf);
    ~TinyXMLPrinter() override;

    bool VisitEnter(const tinyxml2::XMLElement& element, const tinyxml2::XMLAttribute* firstAttribute) override;
    bool VisitEnter(const tinyxml2::XMLDocument& document) override;
    bool VisitExit(const tinyxml2::XMLElement& element) override;
    bool VisitExit(const tinyxml2::XMLDocument& document) override;
    bool Visit(const tinyxml2::XMLUnknown& unknown) override;
    bool Visit(const tinyxml2::XMLComment& comment) override;
    bool Visit(const tinyxml2::XMLText& text) override;
    bool Visit(const tinyxml2::XMLDeclaration& declaration) override;

    const std::string& getBuffer() const { return printer.getBuffer(); }

private:
    // The table for text or attribute content: entities when the document
    // processes them, else only the line-end conversion of crlf, else none.
    XMLPrinter::EntityTable contentTable(XMLPrinter::EntityTable entities) const;

    XMLPrinter printer;
    const char* attributeEntities[XMLPrinter::kTableSize] = {};
    const char* textEntities[XMLPrinter::kTableSize] = {};
    const char* lineEndEntities[XMLPrinter::kTableSize] = {};
    bool writeBOM = true;
};
