// The settings file: "glimmark.xml" in the executable's directory, required.
#include "app/glimmark/batch/settings.h"

#include <utility>

#include <tinyxml2.h>

#include "base/io/dom_xml_file.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

const char* const kSettingsPrefix = "glimmark.settings.";
const char* const kSourcePathFilterKey = "source_path_filter";

bool getMetadataString(DomXMLFile& document, const char* prefix, const char* name, std::string& value)
{
    const std::string path = std::string(prefix) + name;
    const tinyxml2::XMLElement* element = document.findNode(path.c_str(), false, nullptr);
    if (element == nullptr)
        return false;
    // Text and CDATA sections alike, however a value is split among them; only
    // plain text has its padding collapsed by the XML layer.
    std::string text;
    for (const tinyxml2::XMLNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (const tinyxml2::XMLText* piece = child->ToText())
            text += piece->Value();
    }
    text = trim(text);
    if (text.empty())
        return false;
    value = std::move(text);
    return true;
}

bool loadSettingsFile(const std::string& path, std::unique_ptr<DomXMLFile>& document, std::string& sourcePathFilter)
{
    auto loaded = std::make_unique<DomXMLFile>();
    if (!loaded->load(path)) {
        if (loaded->getLoadError() != 0)
            Log::getInstance().error("Error: Failed to load settings file: %s (%s)\n", path.c_str(),
                                     osErrorText(loaded->getLoadError()).c_str());
        else
            Log::getInstance().error("Error: Failed to load settings file: %s\n", path.c_str());
        return false;
    }
    getMetadataString(*loaded, kSettingsPrefix, kSourcePathFilterKey, sourcePathFilter);
    document = std::move(loaded);
    return true;
}
