/*
 * Reads and edits a tinyxml2 document through dotted paths such as "root.list(2).item#name":
 * findNode splits a path with splitComponent, matches the first component against the root element
 * and resolves each deeper one with findChild, creating missing elements when setValue asks for
 * them. A PathCache remembers the element chosen at each depth so that the next path through the
 * same list can step from it instead of walking from the first child. removeValue and parse reset
 * the cache because it points into the document. load reads a whole file into parse, which records
 * CRLF line endings for save's TinyXMLPrinter; save writes through AtomicFileWriter.
 */
#include "base/io/dom_xml_file.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/io/file.h"
#include "base/io/string_util.h"
#include "base/io/xml_printer.h"
#include "base/log/log.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

Properties::~Properties() = default;

// Entries live in inlineEntries while count is at most kInlineEntries and all in grown after that,
// never split between the two; callers keep i below size().
PathCacheEntry& PathCache::operator[](uint32_t i) { return count > kInlineEntries ? grown[i] : inlineEntries[i]; }

void PathCache::push(const PathCacheEntry& entry)
{
    if (count < kInlineEntries) {
        inlineEntries[count++] = entry;
        return;
    }
    // The first push past the inline capacity moves the inline entries into grown, so that from
    // then on grown holds every entry in order.
    if (count == kInlineEntries)
        grown.assign(inlineEntries, inlineEntries + kInlineEntries);
    grown.push_back(entry);
    ++count;
}

void PathCache::resize(uint32_t n, const PathCacheEntry& fill)
{
    if (n <= kInlineEntries) {
        // Shrinking back to inline size copies the first n entries out of grown; the fill loop
        // below then does nothing, since count exceeds n.
        if (count > kInlineEntries) {
            std::copy(grown.begin(), grown.begin() + n, inlineEntries);
            grown.clear();
        }
        for (uint32_t i = count; i < n; ++i)
            inlineEntries[i] = fill;
    } else {
        // Growing past inline size from inline storage moves the count live entries into grown
        // before resizing; slots beyond them up to n get fill.
        if (count <= kInlineEntries)
            grown.assign(inlineEntries, inlineEntries + count);
        grown.resize(n, fill);
    }
    count = n;
}

void PathCache::reset()
{
    count = 0;
    grown.clear();
}

void PathCache::clear()
{
    count = 0;
    // Swapping with an empty vector releases grown's memory as well, which clear() on the vector
    // would not.
    std::vector<PathCacheEntry>().swap(grown);
}

namespace {

// One component of a dotted path: a name, an index, and what ends it.
struct PathComponent {
    // Points into the path text and is not terminated there; nameLength bounds it.
    const char* name = nullptr;
    size_t nameLength = 0;
    int32_t index = 0;
    char end = '\0';             // '.', '#' or the terminator
    const char* rest = nullptr;  // the text after end
};

// elementName equals the nameLength characters of name, ignoring ASCII case.
bool namesEqual(const char* elementName, const char* name, size_t nameLength)
{
    for (size_t i = 0; i < nameLength; ++i) {
        if (elementName[i] == '\0' || toLowerAscii(elementName[i]) != toLowerAscii(name[i]))
            return false;
    }
    // The element name must end exactly here: "item" does not match a component "ite".
    return elementName[nameLength] == '\0';
}

// The leading decimal digits of [text, end), saturated at the largest index.
// note: a sign is not a digit, so an index is never negative.
int32_t parseIndex(const char* text, const char* end)
{
    int64_t value = 0;
    for (const char* p = text; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Stops at the first non-digit, so "12x" gives 12 and an empty range gives 0; value never
        // exceeds INT32_MAX before this step, so int64_t cannot overflow.
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return int32_t(value);
}

// The component that starts at text. The root's name takes no index: an
// "(n)" there is part of the name.
PathComponent splitComponent(const char* text, bool isRoot)
{
    PathComponent component;
    const char* stop = text;
    while (*stop != '\0' && *stop != '.' && *stop != '#')
        ++stop;
    component.name = text;
    component.nameLength = size_t(stop - text);
    component.end = *stop;
    component.rest = *stop != '\0' ? stop + 1 : stop;
    // An index is taken only when the name ends with ')': "item(3)" gives name "item" and index 3,
    // "item(x)" gives index 0, and a ')' with no '(' before it stays in the name.
    if (isRoot || stop == text || stop[-1] != ')')
        return component;
    for (const char* open = stop - 1; open > text;) {
        --open;
        if (*open == '(') {
            component.nameLength = size_t(open - text);
            component.index = parseIndex(open + 1, stop - 1);
            break;
        }
    }
    return component;
}

// The index-th child element of parent named like the component, created with
// its missing predecessors when asked. cache entry depth is the element chosen
// at this depth by the last lookup, a child of parent.
XMLElement* findChild(tinyxml2::XMLDocument& document, PathCache& cache, XMLElement* parent, uint32_t depth,
                      const PathComponent& component, bool create)
{
    const int32_t wanted = component.index;
    auto matches = [&](const XMLElement* element) {
        return namesEqual(element->Name(), component.name, component.nameLength);
    };

    XMLElement* found = nullptr;
    bool walked = false;
    if (depth < cache.size()) {
        // Paths that step through a list of siblings start from the one chosen
        // last. Forward from it, or to it again, never walks more than from the
        // first child: the same element read under a long run of siblings, as
        // the parent of a list, costs no walk at all.
        const PathCacheEntry& cached = cache[depth];
        const int64_t distance = int64_t(wanted) - cached.index;
        // The cached element is used only when it has the wanted name and, for a step backwards,
        // needs fewer steps than walking from the front: cached 5 and wanted 4 steps back once,
        // cached 5 and wanted 2 walks from the first child.
        if (matches(cached.element) && (distance >= 0 || -distance < wanted)) {
            walked = true;
            found = cached.element;
            // Only siblings with the same name count as steps; running off either end leaves found
            // null, which leads to the creation branch or a null result.
            for (int64_t left = distance < 0 ? -distance : distance; found != nullptr && left > 0;) {
                found = distance > 0 ? found->NextSiblingElement() : found->PreviousSiblingElement();
                if (found != nullptr && matches(found))
                    --left;
            }
        }
    }
    if (!walked) {
        int64_t seen = 0;
        for (XMLElement* child = parent->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
            // seen++ compares the count of matches before this one, so wanted 0 takes the first
            // matching child.
            if (matches(child) && seen++ == wanted) {
                found = child;
                break;
            }
        }
    }
    if (found == nullptr) {
        if (!create)
            return nullptr;
        // Appends matching elements at the end of parent until wanted + 1 exist: with one existing
        // and wanted 3, three are added and the last is returned.
        int64_t existing = 0;
        for (XMLElement* child = parent->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
            existing += matches(child) ? 1 : 0;
        std::string name(component.name, component.nameLength);
        for (; existing <= wanted; ++existing) {
            found = document.NewElement(name.c_str());
            parent->InsertEndChild(found);
        }
    }

    // Depth equal to the cache size extends it by one; an entry that changes drops the deeper
    // entries, which were descendants of the old element.
    if (cache.size() == depth) {
        cache.push({found, wanted});
    } else if (cache.size() > depth) {
        PathCacheEntry& entry = cache[depth];
        if (entry.element != found || entry.index != wanted) {
            // The deeper entries belong to the element replaced.
            entry = {found, wanted};
            cache.resize(depth + 1);
        }
    }
    return found;
}

}  // namespace

DomXMLFile::DomXMLFile() = default;

DomXMLFile::~DomXMLFile() { pathCache.clear(); }

XMLElement* DomXMLFile::findNode(const char* nodePath, bool create, const char** attributeName)
{
    if (attributeName != nullptr)
        *attributeName = nullptr;
    if (document == nullptr || nodePath == nullptr)
        return nullptr;

    XMLElement* current = nullptr;
    const char* text = nodePath;
    for (uint32_t depth = 0;; ++depth) {
        PathComponent component = splitComponent(text, depth == 0);
        if (depth == 0) {
            // The root is never created.
            current = document->FirstChildElement();
            // The first component must name the document's first child element, compared without
            // ASCII case.
            if (current == nullptr || !namesEqual(current->Name(), component.name, component.nameLength))
                return nullptr;
            if (pathCache.size() == 0)
                pathCache.push({current, 0});
        } else {
            current = findChild(*document, pathCache, current, depth, component, create);
            if (current == nullptr)
                return nullptr;
        }
        if (component.end == '.') {
            text = component.rest;
            continue;
        }
        // Everything after '#' is the attribute name, dots included, since the loop ends here;
        // without an attributeName out-parameter the element itself is returned.
        if (component.end == '#' && attributeName != nullptr)
            *attributeName = component.rest;
        return current;
    }
}

const char* DomXMLFile::getValue(const char* valuePath, bool allowEmpty)
{
    if (!loaded || document == nullptr || valuePath == nullptr)
        return nullptr;
    const char* attributeName = nullptr;
    XMLElement* element = findNode(valuePath, false, &attributeName);
    if (element == nullptr)
        return nullptr;
    if (attributeName != nullptr)
        return element->Attribute(attributeName);
    // The first text child answers, even when comments or elements come before it; with none,
    // allowEmpty chooses between "" and null.
    for (const XMLNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (const XMLText* text = child->ToText())
            return text->Value();
    }
    return allowEmpty ? "" : nullptr;
}

void DomXMLFile::setValue(const char* valuePath, const char* value)
{
    if (!loaded || document == nullptr || valuePath == nullptr || value == nullptr)
        return;
    const char* attributeName = nullptr;
    // create is true, so every missing element on the path, with the earlier siblings its index
    // needs, is created; only the root must already exist.
    XMLElement* element = findNode(valuePath, true, &attributeName);
    if (element == nullptr)
        return;
    if (attributeName != nullptr) {
        element->SetAttribute(attributeName, value);
        return;
    }
    for (XMLNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (XMLText* text = child->ToText()) {
            text->SetValue(value);
            return;
        }
    }
    element->InsertEndChild(document->NewText(value));
}

// A path ending in "#name" is answered by its element alone, since no attribute name is requested.
bool DomXMLFile::hasValue(const char* valuePath) { return loaded && findNode(valuePath, false, nullptr) != nullptr; }

bool DomXMLFile::removeValue(const char* valuePath)
{
    if (!loaded)
        return false;
    const char* attributeName = nullptr;
    XMLElement* element = findNode(valuePath, false, &attributeName);
    if (element == nullptr)
        return false;
    if (attributeName != nullptr) {
        if (element->FindAttribute(attributeName) == nullptr)
            return false;
        element->DeleteAttribute(attributeName);
        return true;
    }
    // The cache may hold the element or its descendants.
    pathCache.reset();
    element->Parent()->DeleteChild(element);
    return true;
}

uint32_t DomXMLFile::getNumChildren(const char* nodePath)
{
    if (!loaded)
        return 0;
    XMLElement* element = findNode(nodePath, false, nullptr);
    if (element == nullptr)
        return 0;
    uint32_t count = 0;
    for (const XMLElement* child = element->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        ++count;
    return count;
}

void DomXMLFile::parse(const std::string& filePath, const char* data, size_t size)
{
    path = filePath;
    pathCache.reset();
    // A fresh document each time, processing entities and collapsing whitespace; the previous
    // document and every element the cache pointed to go with it.
    document.reset(new tinyxml2::XMLDocument(true, tinyxml2::COLLAPSE_WHITESPACE));
    crlf = false;
    // crlf is set by the first "\r\n" anywhere in the data and is passed to TinyXMLPrinter by
    // save.
    for (size_t i = 1; i < size && !crlf; ++i)
        crlf = data[i - 1] == '\r' && data[i] == '\n';

    document->Parse(data, size);
    loaded = document->ErrorID() == tinyxml2::XML_SUCCESS;
    if (loaded)
        return;
    if (document->ErrorID() == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) {
        Log::getInstance().error("Error: %s. XML_ERROR_EMPTY_DOCUMENT.\n", path.c_str());
    } else {
        // The library's text may quote the file, line breaks and all: the
        // message stays on its one line.
        std::string text = document->ErrorStr() != nullptr ? document->ErrorStr() : "";
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        }
        Log::getInstance().error("Error: %s. %s.\n", path.c_str(), text.c_str());
    }
    // A failed parse leaves no document, so getValue, setValue and save do nothing until a later
    // load succeeds.
    document.reset();
}

bool DomXMLFile::load(const std::string& filePath)
{
    loadError = 0;
    std::unique_ptr<File> file = FileSystem::getInstance().openFile(filePath, FILE_READ, &loadError);
    // Failures before parse return the current loaded flag and leave the earlier document and path
    // in place; only loadFailure and loadError change.
    if (file == nullptr) {
        loadFailure = LoadFailure::notOpened;
        return loaded;
    }
    int64_t size = file->getSize();
    if (size == 0) {
        loadFailure = LoadFailure::empty;
        return loaded;
    }
    // A negative size or a failed nothrow allocation leaves data null, reported as notRead with
    // loadError 0, since no file error occurred.
    std::unique_ptr<char[]> data(size > 0 ? new (std::nothrow) char[size_t(size)] : nullptr);
    if (data == nullptr || file->read(data.get(), uint64_t(size)) != size) {
        loadError = data == nullptr ? 0 : file->getLastError();
        loadFailure = LoadFailure::notRead;
        return loaded;
    }
    parse(filePath, data.get(), size_t(size));
    loadFailure = loaded ? LoadFailure::none : LoadFailure::notParsed;
    return loaded;
}

bool DomXMLFile::save()
{
    if (path.empty() || !loaded || document == nullptr)
        return false;
    TinyXMLPrinter printer(crlf);
    document->Accept(&printer);
    const std::string& text = printer.getBuffer();

    AtomicFileWriter writer(path);
    if (!writer.open())
        return false;
    // Empty output skips the write but is still committed; a failed open or short write returns
    // before commit.
    if (!text.empty() && writer.file()->write(text.data(), text.size()) != int64_t(text.size()))
        return false;
    return writer.commit();
}
