// The settings file: "glimmark.xml" in the executable's directory, required.
#include "app/glimmark/batch/settings.h"

#include "base/io/dom_xml_file.h"
#include "base/log/log.h"

const char* const kSettingsPrefix = "glimmark.settings.";
const char* const kSourcePathFilterKey = "source_path_filter";

bool getMetadataString(DomXMLFile& document, const char* prefix, const char* name, std::string& value)
{
    std::string path = std::string(prefix) + name;
    const char* text = document.getValue(path.c_str(), false);
    if (text == nullptr)
        return false;
    value = text;
    return true;
}

bool loadSettingsFile(const std::string& path, std::unique_ptr<DomXMLFile>& document, std::string& sourcePathFilter)
{
    auto loaded = std::make_unique<DomXMLFile>();
    if (!loaded->load(path)) {
        Log::getInstance().error("Error: Failed to load settings file: %s\n", path.c_str());
        return false;
    }
    getMetadataString(*loaded, kSettingsPrefix, kSourcePathFilterKey, sourcePathFilter);
    document = std::move(loaded);
    return true;
}
