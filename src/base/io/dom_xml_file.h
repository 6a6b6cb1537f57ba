// Settings in an XML file: the dotted paths of Properties over a tinyxml2 tree.
//
// Usage: DomXMLFile* file = new DomXMLFile; file->load(path); then getValue and
// friends; save() writes the document back to the path it was loaded from, in
// the line ends the file had. Documents are parsed with entities decoded and
// white space collapsed. Every lookup, reads included, updates the path cache,
// so one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "base/io/properties.h"

struct PathCacheEntry {
    tinyxml2::XMLElement* element = nullptr;  // not owned
    int32_t index = 0;                        // the index asked for at this depth
};

// The elements chosen by the last lookup, one per depth (entry 0 the root).
// Paths rarely go deeper than eight levels; those entries live inline.
class PathCache {
public:
    static constexpr uint32_t kInlineEntries = 8;

    uint32_t size() const { return count; }
    PathCacheEntry& operator[](uint32_t i);
    void push(const PathCacheEntry& entry);
    // Truncates to n entries, or grows to n with copies of fill.
    void resize(uint32_t n, const PathCacheEntry& fill = PathCacheEntry());
    // Empty; the storage for deep paths is kept.
    void reset();
    // Empty; the storage for deep paths is released.
    void clear();

private:
    uint32_t count = 0;
    PathCacheEntry inlineEntries[kInlineEntries];
    std::vector<PathCacheEntry> grown;  // all entries while count > kInlineEntries
};

class DomXMLFile : public AttributedProperties {
public:
    DomXMLFile();
    ~DomXMLFile() override;
    DomXMLFile(const DomXMLFile&) = delete;
    DomXMLFile& operator=(const DomXMLFile&) = delete;

    const char* getValue(const char* path, bool allowEmpty) override;
    void setValue(const char* path, const char* value) override;
    bool hasValue(const char* path) override;
    bool removeValue(const char* path) override;
    // Writes through a temporary file, so a failed save leaves the old file as it was.
    bool save() override;

    // Reads and parses the file. A file that cannot be opened or read changes
    // nothing; a parse error is logged and leaves no document. Returns whether a
    // document is loaded.
    bool load(const std::string& filePath);
    // What the last load met, for the caller's own message: only a parse error
    // has been logged here.
    enum class LoadFailure { none, notOpened, empty, notRead, notParsed };
    LoadFailure getLoadFailure() const { return loadFailure; }
    // Why the file could not be opened or read (errno), or 0.
    int getLoadError() const { return loadError; }
    // The element at path, or null. attributeName (when given) receives a pointer
    // into path just after "#", or null. With create, missing elements below the
    // root are appended.
    tinyxml2::XMLElement* findNode(const char* path, bool create, const char** attributeName);
    // The number of child elements of the element at path, whatever their names.
    uint32_t getNumChildren(const char* path);

private:
    void parse(const std::string& filePath, const char* data, size_t size);

    bool loaded = false;
    std::string path;
    std::unique_ptr<tinyxml2::XMLDocument> document;
    bool crlf = false;  // the loaded file has CR LF line ends; save keeps them
    LoadFailure loadFailure = LoadFailure::none;
    int loadError = 0;
    PathCache pathCache;
};
