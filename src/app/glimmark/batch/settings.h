// Reading keys of settings and metadata documents.
#pragma once

#include <memory>
#include <string>

class DomXMLFile;

// The one key of the settings file: the path endings, separated by ";", that
// directory scans skip.
extern const char* const kSettingsPrefix;
extern const char* const kSourcePathFilterKey;

// The text of the element prefix + name, without the white space around it;
// false, value unchanged, when there is no such element or its text is blank.
bool getMetadataString(DomXMLFile& document, const char* prefix, const char* name, std::string& value);

// Loads a settings document from path and takes its source path filter (left
// as it was when the key is missing). False, with "Error: Failed to load settings
// file: <path>" after the XML layer's own message, when the file cannot be loaded.
bool loadSettingsFile(const std::string& path, std::unique_ptr<DomXMLFile>& document, std::string& sourcePathFilter);
