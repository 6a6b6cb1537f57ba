/*
 * Tests loadSettingsFile and getMetadataString on XML written to a temporary directory. A
 * successful load must yield a document and the source path filter, whatever the case of the
 * element names, and must log nothing. A failed load must leave both outputs untouched and end the
 * log with an error line naming the path. getMetadataString must change its value only when the
 * element has non-blank text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "app/glimmark/batch/settings.h"
#include "base/io/dom_xml_file.h"
#include "base/io/file.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The program registers the local-disk loader at start-up; so do these tests.
const bool nativeLoaderRegistered = [] {
    // Runs once, during static initialisation and before any test, so FileSystem can open the
    // temporary files.
    FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
    return true;
}();

struct SettingsCase {
    const char* text;
    const char* filter;  // expected source path filter
};

TEST(SettingsFile, SourcePathFilterIsReadWhateverTheCaseOfTheNames)
{
    // Every case must load; a missing or empty filter element gives an empty filter rather than a
    // failure.
    const SettingsCase kCases[] = {
        {"<glimmark><settings><source_path_filter>/temp;_old.png</source_path_filter></settings></glimmark>",
         "/temp;_old.png"},
        {"<GLIMMARK><Settings><SOURCE_PATH_FILTER>/.git</SOURCE_PATH_FILTER></Settings></GLIMMARK>", "/.git"},
        // White space is collapsed by the XML layer.
        {"<glimmark>\r\n <settings>\r\n  <source_path_filter>\r\n   /temp ;\r\n   _old.png\r\n  "
         "</source_path_filter>\r\n </settings>\r\n</glimmark>\r\n",
         "/temp ; _old.png"},
        // CDATA sections and character references are text too; the padding around the whole is dropped.
        {"<glimmark><settings><source_path_filter>&#32;<![CDATA[ /temp;]]>_old.png&#10;</source_path_filter>"
         "</settings></glimmark>",
         "/temp;_old.png"},
        {"<glimmark><settings><source_path_filter><![CDATA[ ]]>/.git</source_path_filter></settings></glimmark>",
         "/.git"},
        // Loads, and filters nothing.
        {"<glimmark><settings/></glimmark>", ""},
        {"<glimmark><settings><source_path_filter></source_path_filter></settings></glimmark>", ""},
    };
    TempDir dir;
    for (const SettingsCase& item : kCases) {
        SCOPED_TRACE(item.text);
        // A fresh sink per case, so the check that nothing was logged covers only this case.
        testing_support::CapturingLogSink log;
        // Each case overwrites the same file, so a failed write stops the loop before a stale file
        // is read.
        ASSERT_TRUE(writeFile(dir.file("glimmark.xml"), std::string(item.text)));
        std::unique_ptr<DomXMLFile> document;
        std::string filter;
        ASSERT_TRUE(loadSettingsFile(dir.file("glimmark.xml"), document, filter));
        EXPECT_NE(document, nullptr);
        EXPECT_EQ(filter, item.filter);
        EXPECT_EQ(log.all(), "");
    }
}

TEST(SettingsFile, DefaultSettingsFileLoads)
{
    std::unique_ptr<DomXMLFile> document;
    std::string filter;
    ASSERT_TRUE(loadSettingsFile(GLIMMARK_DEFAULT_SETTINGS, document, filter));
    EXPECT_EQ(filter, "/.git;/.svn");
}

TEST(SettingsFile, UnloadableFileIsReportedWithItsPath)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("broken.xml"), std::string("<glimmark><settings></glimmark>")));
    // The suffix follows the path in the error line; broken XML gets none because the parser has
    // already logged its own line, which is why only the last line is compared.
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.xml"), " (No such file or directory)"},
        {dir.file("broken.xml"), ""},  // the parser's line says why
        {dir.path(), " (Is a directory)"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        testing_support::CapturingLogSink log;
        std::unique_ptr<DomXMLFile> document;
        // A sentinel value: it must survive every failed load.
        std::string filter = "unchanged";
        EXPECT_FALSE(loadSettingsFile(path, document, filter));
        EXPECT_EQ(document, nullptr);
        EXPECT_EQ(filter, "unchanged");
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().level, LogLevel::error);
        EXPECT_EQ(log.lines.back().text, "Error: Failed to load settings file: " + path + reason + "\n");
    }
}

TEST(SettingsFile, MetadataStringLeavesTheValueAloneWhenAbsent)
{
    TempDir dir;
    // "format" mixes padding with CDATA and should trim to "bc7"; "blank" holds only spaces from
    // CDATA and a character reference, so it counts as absent, like "empty".
    ASSERT_TRUE(writeFile(dir.file("m.xml"), std::string("<metadata><format> <![CDATA[ bc7 ]]></format><empty/>"
                                                         "<blank><![CDATA[ ]]>&#32;</blank></metadata>")));
    DomXMLFile document;
    ASSERT_TRUE(document.load(dir.file("m.xml")));
    std::string value = "before";
    EXPECT_TRUE(getMetadataString(document, "metadata.", "format", value));
    EXPECT_EQ(value, "bc7");
    // Reset so the three failed lookups below can be shown to leave the value alone.
    value = "before";
    EXPECT_FALSE(getMetadataString(document, "metadata.", "empty", value));
    EXPECT_FALSE(getMetadataString(document, "metadata.", "blank", value));
    EXPECT_FALSE(getMetadataString(document, "metadata.", "missing", value));
    EXPECT_EQ(value, "before");
}

}  // namespace
