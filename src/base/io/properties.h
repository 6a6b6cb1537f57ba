// Hierarchical settings named by dotted paths.
//
// A path joins element names with "." ("settings.filters.filter"); a name may end
// in an index in parentheses that picks among equally named siblings, counted
// from 0 ("images.image(2)"); "#" and the rest of the path name an attribute
// ("images.image(2)#name"). Element names are compared ignoring ASCII case,
// attribute names exactly. Values are element texts or attribute values.
// Lookups may update internal state: one thread at a time per object.
#pragma once

class Properties {
public:
    virtual ~Properties();
    // The value at path, or null. An element without text answers "" when
    // allowEmpty is set. The text stays valid until the object is changed.
    virtual const char* getValue(const char* path, bool allowEmpty) = 0;
    // Creates the elements of path that are missing (never the root).
    virtual void setValue(const char* path, const char* value) = 0;
    // The element at path exists; an attribute part is not examined.
    virtual bool hasValue(const char* path) = 0;
    // Removes the attribute, or the element with all its descendants.
    virtual bool removeValue(const char* path) = 0;
    virtual bool save() = 0;
};

// Settings whose paths may name attributes.
class AttributedProperties : public Properties {};
