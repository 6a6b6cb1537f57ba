/*
 * Serialises a tinyxml2 document into one in-memory string. The document's Accept walks the nodes
 * in document order and calls TinyXMLPrinter's VisitEnter, Visit and VisitExit methods, which
 * forward each node to XMLPrinter. XMLPrinter tracks the nesting depth, whether a start tag is
 * still missing its '>', and whether the current element holds text, and uses these to decide
 * where line breaks and indentation go. Start tags stay open so that attributes can follow and an
 * element with no content can be closed as "/>"; any later content first closes the pending tag.
 * The entity table for each piece of content is chosen per node by TinyXMLPrinter.
 */
#include "base/io/xml_printer.h"

#include <cstdio>
#include <cstring>

XMLPrinter::XMLPrinter(bool crlf) : crlf(crlf) {}

XMLPrinter::~XMLPrinter() = default;

void XMLPrinter::print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printV(format, args);
    va_end(args);
}

void XMLPrinter::printV(const char* format, va_list args)
{
    // The list is used twice: once to measure, once to format into place.
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A zero length has nothing to append, and a negative one is a formatting failure; in both
    // cases the buffer is left unchanged.
    if (length <= 0)
        return;
    size_t start = buffer.size();
    // The string grows by exactly the measured length. For example, a 5-character result appended
    // to "abc" resizes the string from 3 to 8 and formats at index 3, with a size argument of 6
    // that counts the terminator.
    buffer.resize(start + size_t(length));
    // Writes the terminator onto the string's own terminator slot.
    vsnprintf(&buffer[start], size_t(length) + 1, format, args);
}

void XMLPrinter::printString(const char* text, EntityTable table)
{
    if (text == nullptr || *text == '\0')
        return;
    if (table == nullptr) {
        buffer += text;
        return;
    }
    // run marks the first character not yet copied. Unmapped characters are copied in bulk when a
    // mapped one or the end is reached. For example, "a<b" with the text table appends "a", then
    // "&lt;", then "b".
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
        // note: the code must be taken unsigned: UTF-8 bytes are negative as char.
        unsigned char code = static_cast<unsigned char>(*p);
        // Codes of 64 and above, which include every UTF-8 byte beyond ASCII, are never looked up
        // and pass through unchanged.
        if (code < kTableSize && table[code] != nullptr) {
            buffer.append(run, size_t(p - run));
            buffer += table[code];
            run = p + 1;
        }
    }
    buffer += run;
}

void XMLPrinter::lineEnd() { buffer += crlf ? "\r\n" : "\n"; }

void XMLPrinter::indent()
{
    for (int32_t i = 0; i < depth; ++i)
        buffer += "    ";
}

void XMLPrinter::beginMarkupLine()
{
    closeOpenStartTag();
    // A non-negative textDepth means an element on the stack holds text, so no line break or
    // indentation is inserted. The first markup of the document also starts without a line break.
    if (textDepth < 0 && !firstElement) {
        lineEnd();
        indent();
    }
    firstElement = false;
}

void XMLPrinter::closeOpenStartTag()
{
    if (elementJustOpened) {
        elementJustOpened = false;
        buffer += '>';
    }
}

void XMLPrinter::openElement(const char* name)
{
    closeOpenStartTag();
    stack.push_back(name);
    if (textDepth < 0 && !firstElement)
        lineEnd();
    indent();
    print("<%s", name);
    // From here on depth counts this element, so its children indent one level deeper, and the
    // decrement in closeElement restores the level.
    ++depth;
    // The start tag is left without its '>' so that pushAttribute can append to it and
    // closeElement can end an empty element as "/>".
    elementJustOpened = true;
    firstElement = false;
}

void XMLPrinter::pushAttribute(const char* name, const char* value, EntityTable table)
{
    print(" %s=\"", name);
    printString(value, table);
    buffer += '"';
}

void XMLPrinter::closeElement()
{
    // The decrement comes first, so the closing tag is indented like the opening tag, which was
    // written before the increment.
    --depth;
    const char* name = "";
    if (!stack.empty()) {
        name = stack.back();
        stack.pop_back();
    }
    // Nothing was written since openElement, so the pending start tag becomes an empty-element
    // tag.
    if (elementJustOpened) {
        buffer += "/>";
    } else {
        if (textDepth < 0) {
            lineEnd();
            indent();
        }
        print("</%s>", name);
    }
    // pushText set textDepth to the depth before this element opened, which depth equals again
    // after the decrement. For example, text in a child at depth 2 sets textDepth to 1, and
    // closing that child brings depth to 1 and clears textDepth, so its following siblings get
    // line breaks again.
    if (textDepth == depth)
        textDepth = -1;
    // Closing the root element ends the last line of the document.
    if (depth == 0)
        lineEnd();
    elementJustOpened = false;
}

void XMLPrinter::pushText(const char* text, bool cdata, EntityTable table)
{
    // Marks the enclosing element as holding text, which suppresses line breaks and indentation
    // until that element closes.
    textDepth = depth - 1;
    closeOpenStartTag();
    if (cdata) {
        buffer += "<![CDATA[";
        printString(text, table);
        buffer += "]]>";
    } else {
        printString(text, table);
    }
}

void XMLPrinter::pushComment(const char* text)
{
    beginMarkupLine();
    print("<!--%s-->", text);
}

void XMLPrinter::pushDeclaration(const char* text)
{
    beginMarkupLine();
    print("<?%s?>", text);
}

void XMLPrinter::pushUnknown(const char* text)
{
    beginMarkupLine();
    print("<!%s>", text);
}

TinyXMLPrinter::TinyXMLPrinter(bool crlf) : printer(crlf)
{
    // Quotes are escaped only in attribute values, which pushAttribute encloses in double quotes.
    attributeEntities[int('"')] = "&quot;";
    attributeEntities[int('\'')] = "&apos;";
    attributeEntities[int('&')] = "&amp;";
    attributeEntities[int('<')] = "&lt;";
    textEntities[int('&')] = "&amp;";
    textEntities[int('<')] = "&lt;";
    // With crlf, each LF in content is written as CR LF, matching the line ends that lineEnd
    // writes.
    if (crlf) {
        attributeEntities[int('\n')] = "\r\n";
        textEntities[int('\n')] = "\r\n";
    }
    // lineEndEntities is filled whatever crlf is, but it is selected only when getCrlf() is true.
    lineEndEntities[int('\n')] = "\r\n";
}

TinyXMLPrinter::~TinyXMLPrinter() = default;

XMLPrinter::EntityTable TinyXMLPrinter::contentTable(XMLPrinter::EntityTable entities) const
{
    if (printer.getProcessEntities())
        return entities;
    return printer.getCrlf() ? lineEndEntities : nullptr;
}

bool TinyXMLPrinter::VisitEnter(const tinyxml2::XMLDocument& document)
{
    printer.setProcessEntities(document.ProcessEntities());
    // The byte order mark goes through printString with no table, so it is appended verbatim.
    // firstElement stays true, so the first markup still starts without a line break.
    if (document.HasBOM() || writeBOM)
        printer.printString("\xEF\xBB\xBF", nullptr);
    return true;
}

bool TinyXMLPrinter::VisitExit(const tinyxml2::XMLDocument&) { return true; }

bool TinyXMLPrinter::VisitEnter(const tinyxml2::XMLElement& element, const tinyxml2::XMLAttribute* firstAttribute)
{
    printer.openElement(element.Name());
    // Each attribute is appended while the start tag is still open, before any child or text
    // closes it.
    for (const tinyxml2::XMLAttribute* attribute = firstAttribute; attribute != nullptr; attribute = attribute->Next())
        printer.pushAttribute(attribute->Name(), attribute->Value(), contentTable(attributeEntities));
    return true;
}

bool TinyXMLPrinter::VisitExit(const tinyxml2::XMLElement&)
{
    printer.closeElement();
    return true;
}

bool TinyXMLPrinter::Visit(const tinyxml2::XMLText& text)
{
    XMLPrinter::EntityTable table;
    // CDATA content is never entity-escaped, whether or not the document processes entities; only
    // the crlf line-end conversion applies.
    if (text.CData())
        table = printer.getCrlf() ? lineEndEntities : nullptr;
    else
        table = contentTable(textEntities);
    printer.pushText(text.Value(), text.CData(), table);
    return true;
}

bool TinyXMLPrinter::Visit(const tinyxml2::XMLComment& comment)
{
    printer.pushComment(comment.Value());
    return true;
}

bool TinyXMLPrinter::Visit(const tinyxml2::XMLDeclaration& declaration)
{
    printer.pushDeclaration(declaration.Value());
    return true;
}

bool TinyXMLPrinter::Visit(const tinyxml2::XMLUnknown& unknown)
{
    printer.pushUnknown(unknown.Value());
    return true;
}
