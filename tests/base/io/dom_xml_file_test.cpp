/*
 * Exercises DomXMLFile, which reads, edits and saves an XML document through dotted paths such as
 * metadata.images.image(1)#name. In these paths element names match in any case, a parenthesised
 * index picks among same-named siblings, and the text after # names an attribute. The fixture
 * registers a NativeFileLoader with the shared FileSystem once, then each test writes its input
 * into a TempDir and loads it through loadText. Later tests cover lookup order, PathCache growth,
 * load failure kinds and their log lines, the exact saved text, and saves the operating system
 * refuses.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "base/io/dom_xml_file.h"
#include "base/io/file.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::readFileText;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Every saved file is expected to begin with these bytes. The bom case shows that input already
// starting with them keeps a single copy.
const std::string kBom = "\xEF\xBB\xBF";

// Images holds two elements whose names differ only in case, with a comment between them. Both
// list and other hold item children, so a lookup that confuses parents gives a wrong answer.
const char* const kMetadata = R"(<?xml version="1.0"?>
<Metadata>
  <Images>
    <Image name="a"/>
    <!-- between the two -->
    <IMAGE name="b"/>
  </Images>
  <a x.y="dotted"/>
  <words><!--c-->  two   words  </words>
  <entities v="&quot;q&quot; &amp; &lt;">a &amp; b &lt;c&gt;</entities>
  <empty/>
  <kids><x/><y/><!--c--><x/></kids>
  <list><item>l0</item><!--c--><item>l1</item><item>l2</item><item>l3</item></list>
  <other><item>o0</item><item>o1</item></other>
</Metadata>
)";

class DomXMLFileTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // If the suite's setup runs again in the same process, the static flag stops the shared
        // FileSystem instance from collecting a second loader.
        static bool registered = false;
        if (!registered) {
            FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
            registered = true;
        }
    }

    // A DomXMLFile loaded from a file holding text.
    std::unique_ptr<DomXMLFile> loadText(const std::string& text, const std::string& name = "doc.xml")
    {
        // These checks use EXPECT, not ASSERT, so a test carries on with whatever the returned
        // object holds. The text in the message shows which input failed.
        std::string path = dir.file(name);
        EXPECT_TRUE(writeFile(path, text));
        auto file = std::make_unique<DomXMLFile>();
        EXPECT_TRUE(file->load(path)) << text;
        return file;
    }

    TempDir dir;
};

// Quoting gives a null result and an empty string different texts, so EXPECT_EQ tells "no value"
// apart from "" and compares contents rather than pointers.
std::string valueOrNull(const char* value) { return value != nullptr ? "'" + std::string(value) + "'" : "null"; }

TEST_F(DomXMLFileTest, LookupsByDottedPath)
{
    struct Case {
        const char* path;
        bool allowEmpty;
        const char* expected;  // null: no value
    };
    // allowEmpty decides whether an element with no text yields an empty string or null;
    // metadata.empty shows both outcomes. A missing attribute is null either way.
    const Case cases[] = {
        {"metadata.images.image(1)#name", false, "b"},  // element names in any case
        {"METADATA.Images.Image(0)#name", false, "a"},
        {"metadata.images.image#name", false, "a"},         // no index is index 0
        {"metadata.images.image()#name", false, "a"},       // an empty index is 0
        {"metadata.images.image(-1)#name", false, "a"},     // a sign is not part of the index
        {"metadata.images.image(1)#Name", false, nullptr},  // attribute names exact
        {"metadata.images.image(2)#name", false, nullptr},
        {"metadata.images.image(5)#name", false, nullptr},
        {"metadata.images.imag#name", false, nullptr},  // names compared over their whole length
        {"metadata.images.images#name", false, nullptr},
        {"metadata.images.image)#name", false, nullptr},  // ")" without "(" belongs to the name
        {"metadata(0).images", true, nullptr},            // the root takes no index
        {"meta.images", true, nullptr},
        {"other.images", true, nullptr},
        {"metadata.a#x.y", false, "dotted"},  // everything after "#" is the attribute name
        {"metadata.a#x", false, nullptr},
        {"metadata.words", false, "two words"},  // first text child, white space collapsed
        {"metadata.entities", false, "a & b <c>"},
        {"metadata.entities#v", false, "\"q\" & <"},
        {"metadata.empty", true, ""},
        {"metadata.empty", false, nullptr},
        {"metadata.empty#v", true, nullptr},
        {"metadata.empty#v", false, nullptr},
        {"metadata.missing", true, nullptr},
        {"metadata.list.item(3)", false, "l3"},
        {"metadata.list.item(4)", true, nullptr},
        {"metadata", true, ""},  // the root holds only elements and white space
    };
    auto file = loadText(kMetadata);
    for (const Case& c : cases) {
        EXPECT_EQ(valueOrNull(file->getValue(c.path, c.allowEmpty)), valueOrNull(c.expected))
            << c.path << " allowEmpty " << c.allowEmpty;
    }
    // A null path yields null rather than failing.
    EXPECT_EQ(file->getValue(nullptr, true), nullptr);
}

TEST_F(DomXMLFileTest, FindNodeHandsBackTheAttributeName)
{
    auto file = loadText(kMetadata);
    const char* path = "metadata.a#x.y";
    const char* attribute = "unset";
    // findNode returns the element and, through the third argument, where the attribute name
    // starts.
    tinyxml2::XMLElement* element = file->findNode(path, false, &attribute);
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->Name(), "a");
    // "metadata.a#" is 11 characters, so the attribute pointer aims at x inside the caller's own
    // string.
    EXPECT_EQ(attribute, path + 11);
    EXPECT_EQ(file->findNode("metadata.a", false, &attribute), element);
    // A path with no # resets the out value to null instead of leaving the earlier pointer.
    EXPECT_EQ(attribute, nullptr);
    // The out pointer itself may be null.
    EXPECT_EQ(file->findNode("metadata.a", false, nullptr), element);
}

TEST_F(DomXMLFileTest, LookupOrderDoesNotChangeTheAnswer)
{
    // Successive lookups start from the element chosen last: every order of
    // reading must still find the same elements, under the right parent.
    auto file = loadText(kMetadata);
    // Each order revisits indices in a different sequence, with repeats and backward jumps, so a
    // stale starting point would show up as a wrong item.
    const int orders[][8] = {
        {0, 1, 2, 3, 2, 1, 0, 3},
        {3, 0, 3, 1, 1, 2, 0, 2},
        {2, 3, 1, 0, 3, 3, 2, 0},
    };
    for (const auto& order : orders) {
        for (int index : order) {
            std::string path = "metadata.list.item(" + std::to_string(index) + ")";
            EXPECT_EQ(valueOrNull(file->getValue(path.c_str(), false)), "'l" + std::to_string(index) + "'") << path;
        }
        // other also has item children. Reading it between list lookups checks that the previous
        // parent is not reused for a path under a different parent.
        EXPECT_EQ(valueOrNull(file->getValue("metadata.other.item(1)", false)), "'o1'");
        EXPECT_EQ(valueOrNull(file->getValue("metadata.other.item(0)", false)), "'o0'");
        EXPECT_EQ(valueOrNull(file->getValue("metadata.list.item(1)", false)), "'l1'");
    }
}

// A list read item by item, forward or back, under a parent that follows a
// million siblings: finding the parent again from the first child at every
// lookup would take hours; from the element chosen last, no walk at all.
TEST_F(DomXMLFileTest, ListsBehindAMillionSiblingsAreReadStepByStep)
{
    constexpr int32_t kCount = 1000000;
    std::string text = "<r>";
    // Each <x/> and <i/> is four characters, giving 8 per index plus the enclosing tags, so the
    // string is reserved once instead of regrowing.
    text.reserve(size_t(kCount) * 8 + 32);
    for (int32_t i = 0; i < kCount; ++i)
        text += "<x/>";
    text += "<list>";
    for (int32_t i = 0; i < kCount; ++i)
        text += "<i/>";
    text += "</list></r>";
    auto file = loadText(text);
    // The list is fetched once and its children collected through tinyxml2 directly, giving the
    // expected element for every index independently of DomXMLFile's lookups.
    tinyxml2::XMLElement* list = file->findNode("r.list", false, nullptr);
    ASSERT_NE(list, nullptr);
    std::vector<tinyxml2::XMLElement*> items;
    for (tinyxml2::XMLElement* item = list->FirstChildElement(); item != nullptr; item = item->NextSiblingElement())
        items.push_back(item);
    ASSERT_EQ(items.size(), size_t(kCount));
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "back");
        for (int32_t step = 0; step < kCount; ++step) {
            const int32_t index = forward ? step : kCount - 1 - step;
            const std::string path = "r.list.i(" + std::to_string(index) + ")";
            // ASSERT stops at the first mismatch, so a broken walk produces one message instead of
            // up to two million.
            ASSERT_EQ(file->findNode(path.c_str(), false, nullptr), items[size_t(index)]) << path;
        }
    }
}

TEST_F(DomXMLFileTest, DeepPathsBeyondTheInlineCache)
{
    // Twelve levels, each with three children named n: the path cache leaves
    // its inline entries and comes back to them.
    std::string text;
    // Level L writes an n holding L.0, the next level, and L.2; level 12 holds only leaf, so the
    // deepest path has twelve n steps.
    std::function<void(int)> build = [&](int level) {
        text += "<n>";
        if (level == 12) {
            text += "leaf";
        } else {
            for (int i = 0; i < 3; ++i) {
                if (i == 1)
                    build(level + 1);
                else
                    text += "<n>" + std::to_string(level) + "." + std::to_string(i) + "</n>";
            }
        }
        text += "</n>";
    };
    build(1);
    auto file = loadText(text);
    std::string path = "n";
    // At each depth the path ends on the n(1) chain. Reading n(2) and N(0) beneath it jumps across
    // siblings and tests case-insensitive matching, then the path descends one level.
    for (int level = 1; level < 12; ++level) {
        EXPECT_EQ(valueOrNull(file->getValue((path + ".n(2)").c_str(), false)), "'" + std::to_string(level) + ".2'");
        EXPECT_EQ(valueOrNull(file->getValue((path + ".N(0)").c_str(), false)), "'" + std::to_string(level) + ".0'");
        path += ".n(1)";
    }
    EXPECT_EQ(valueOrNull(file->getValue(path.c_str(), false)), "'leaf'");
    // Dropping back to level one and then returning to full depth makes the stored path shrink to
    // one step and grow again to twelve.
    EXPECT_EQ(valueOrNull(file->getValue("n.n(2)", false)), "'1.2'");
    EXPECT_EQ(valueOrNull(file->getValue(path.c_str(), false)), "'leaf'");
    // leaf holds only text, so a further n finds no element and yields null even with allowEmpty.
    EXPECT_EQ(file->getValue((path + ".n").c_str(), true), nullptr);
}

TEST(PathCache, GrowsBeyondInlineEntriesAndShrinksBack)
{
    // The elements are created by the document but never inserted. They only serve as distinct
    // pointers and are freed with the document.
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* elements[12];
    for (auto& element : elements)
        element = document.NewElement("e");
    PathCache cache;
    // Twelve pushes go past the inline entries, as the test name says, and every entry must still
    // read back in order.
    for (int i = 0; i < 12; ++i)
        cache.push({elements[i], i});
    ASSERT_EQ(cache.size(), 12u);
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(cache[i].element, elements[i]);
    // Shrinking keeps the first entries as they were.
    cache.resize(3);
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache[2].element, elements[2]);
    EXPECT_EQ(cache[2].index, 2);
    // Growing to 10 keeps entries 0 to 2 and fills 3 to 9 with the given value, so entry 9 holds
    // elements[11] with index 7.
    cache.resize(10, {elements[11], 7});
    ASSERT_EQ(cache.size(), 10u);
    EXPECT_EQ(cache[1].element, elements[1]);
    EXPECT_EQ(cache[9].element, elements[11]);
    EXPECT_EQ(cache[9].index, 7);
    // After reset the cache must accept pushes again, starting at index 0.
    cache.reset();
    EXPECT_EQ(cache.size(), 0u);
    cache.push({elements[4], 4});
    EXPECT_EQ(cache[0].element, elements[4]);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DomXMLFileTest, SetValueCreatesWhatIsMissing)
{
    auto file = loadText(kMetadata);
    // Only image(0) and image(1) exist, so setting image(5) creates four elements before it, and
    // only the last of them receives the attribute.
    file->setValue("metadata.images.image(5)#name", "f");
    EXPECT_EQ(file->getNumChildren("metadata.images"), 6u);
    EXPECT_EQ(valueOrNull(file->getValue("metadata.images.image(5)#name", false)), "'f'");
    EXPECT_EQ(valueOrNull(file->getValue("metadata.images.image(1)#name", false)), "'b'");
    // The filler elements carry no attributes, so image(4)#name has no value.
    EXPECT_EQ(file->getValue("metadata.images.image(4)#name", false), nullptr);
    tinyxml2::XMLElement* created = file->findNode("metadata.images.image(2)", false, nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->Name(), "image");  // the path's spelling, without the index

    // Neither new nor deeper exists. deeper(0) is created as filler before deeper(1), which holds
    // leaf, so new ends up with two children.
    file->setValue("metadata.new.deeper(1).leaf", "v");  // a chain below a created element
    EXPECT_EQ(file->getNumChildren("metadata.new"), 2u);
    EXPECT_EQ(valueOrNull(file->getValue("metadata.new.deeper(1).leaf", false)), "'v'");

    file->setValue("metadata.list.item(1)", "changed");  // replaces the first text child
    EXPECT_EQ(valueOrNull(file->getValue("metadata.list.item(1)", false)), "'changed'");
    file->setValue("metadata.empty", "text");  // appends one
    EXPECT_EQ(valueOrNull(file->getValue("metadata.empty", false)), "'text'");
    file->setValue("metadata.a#x.y", "new");  // an existing attribute
    EXPECT_EQ(valueOrNull(file->getValue("metadata.a#x.y", false)), "'new'");
    file->setValue("metadata.a#z", "&<\"");  // a new attribute
    EXPECT_EQ(valueOrNull(file->getValue("metadata.a#z", false)), "'&<\"'");

    // The first step must match the existing root. settings does not match, so nothing is added
    // anywhere.
    file->setValue("settings.other", "x");  // the root is never created
    EXPECT_FALSE(file->hasValue("settings.other"));
    EXPECT_EQ(file->getNumChildren("metadata"), 9u);  // eight and "new"
}

TEST_F(DomXMLFileTest, HasValueRemoveValueAndChildCounts)
{
    auto file = loadText(kMetadata);
    EXPECT_TRUE(file->hasValue("metadata.a#missing"));  // the attribute part is not examined
    EXPECT_TRUE(file->hasValue("Metadata.Kids.X(1)"));
    EXPECT_FALSE(file->hasValue("metadata.kids.x(2)"));
    EXPECT_FALSE(file->hasValue(nullptr));

    EXPECT_EQ(file->getNumChildren("metadata.kids"), 3u);  // the comment is not counted
    EXPECT_EQ(file->getNumChildren("metadata.list"), 4u);
    EXPECT_EQ(file->getNumChildren("metadata.empty"), 0u);
    EXPECT_EQ(file->getNumChildren("metadata.missing"), 0u);

    EXPECT_TRUE(file->removeValue("metadata.a#x.y"));
    EXPECT_EQ(file->getValue("metadata.a#x.y", false), nullptr);
    EXPECT_FALSE(file->removeValue("metadata.a#x.y"));
    EXPECT_FALSE(file->removeValue("metadata.missing"));

    // Removing an element that the last lookups passed through.
    EXPECT_EQ(valueOrNull(file->getValue("metadata.list.item(2)", false)), "'l2'");
    EXPECT_TRUE(file->removeValue("metadata.list.item(1)"));
    // Once item(1) is gone, every later sibling moves down one index: l2 is now item(1) and l3 is
    // item(2).
    EXPECT_EQ(valueOrNull(file->getValue("metadata.list.item(1)", false)), "'l2'");
    EXPECT_EQ(valueOrNull(file->getValue("metadata.list.item(2)", false)), "'l3'");
    EXPECT_EQ(file->getNumChildren("metadata.list"), 3u);

    EXPECT_TRUE(file->removeValue("metadata"));  // the root too
    EXPECT_FALSE(file->hasValue("metadata"));
    EXPECT_EQ(file->getValue("metadata.list.item(1)", true), nullptr);
    // With the root gone, setValue has nothing to start from and creates nothing.
    file->setValue("metadata.list", "x");
    EXPECT_FALSE(file->hasValue("metadata.list"));
}

TEST_F(DomXMLFileTest, NothingAnswersBeforeALoad)
{
    // A default-constructed file has no document and no path. Every query answers empty, setValue
    // leaves nothing to find, and save returns false.
    DomXMLFile file;
    EXPECT_EQ(file.getValue("metadata", true), nullptr);
    EXPECT_FALSE(file.hasValue("metadata"));
    EXPECT_FALSE(file.removeValue("metadata"));
    EXPECT_EQ(file.getNumChildren("metadata"), 0u);
    EXPECT_EQ(file.findNode("metadata", true, nullptr), nullptr);
    file.setValue("metadata.a", "x");
    EXPECT_FALSE(file.save());
    EXPECT_FALSE(file.load(dir.file("missing.xml")));
}

TEST_F(DomXMLFileTest, DocumentWithoutRootFindsAndCreatesNothing)
{
    // The declaration and comment parse, but with no element there is no root to match or to build
    // on.
    auto file = loadText("<?xml version=\"1.0\"?>\n<!-- nothing else -->\n");
    EXPECT_EQ(file->findNode("settings", true, nullptr), nullptr);
    file->setValue("settings.a", "x");
    EXPECT_FALSE(file->hasValue("settings"));
}

TEST_F(DomXMLFileTest, LoadFailures)
{
    using Failure = DomXMLFile::LoadFailure;
    CapturingLogSink log;
    DomXMLFile file;
    // A missing file and a directory both count as notOpened.
    EXPECT_FALSE(file.load(dir.file("missing.xml")));
    EXPECT_EQ(file.getLoadFailure(), Failure::notOpened);
    EXPECT_FALSE(file.load(dir.path()));
    EXPECT_EQ(file.getLoadFailure(), Failure::notOpened);
    // A zero-byte file is its own failure kind, separate from a parse error.
    std::string empty = dir.file("empty.xml");
    writeFile(empty, "");
    EXPECT_FALSE(file.load(empty));
    EXPECT_EQ(file.getLoadFailure(), Failure::empty);
    EXPECT_TRUE(log.lines.empty()) << log.all();  // the callers report these

    const std::string malformed = "<settings><filter></settings>";
    std::string bad = dir.file("bad.xml");
    writeFile(bad, malformed);
    EXPECT_FALSE(file.load(bad));
    EXPECT_EQ(file.getLoadFailure(), Failure::notParsed);
    // A separate tinyxml2 parse of the same text, with entity processing on and whitespace
    // collapsed, supplies the expected error text in tinyxml2's own wording.
    tinyxml2::XMLDocument reference(true, tinyxml2::COLLAPSE_WHITESPACE);
    reference.Parse(malformed.data(), malformed.size());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LogLevel::error);
    // The logged line has the form "Error: path. tinyxml2 message." followed by one newline, at
    // error level.
    EXPECT_EQ(log.lines[0].text, "Error: " + bad + ". " + reference.ErrorStr() + ".\n");

    // tinyxml2's text quotes a misplaced declaration, line breaks and all: the
    // message keeps to one line.
    std::string misplaced = dir.file("misplaced.xml");
    // The declaration sits inside an element, and its attributes are split by CR LF and a tab.
    writeFile(misplaced, "<a>x<?xml version='1.0'\r\n\tencoding='UTF-8'?></a>");
    EXPECT_FALSE(file.load(misplaced));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].text.rfind("Error: " + misplaced + ". ", 0), 0u);
    // The break and tab are expected to come out as the two spaces between the pseudo-attributes,
    // and the only newline is expected to be the final one.
    EXPECT_NE(log.lines[1].text.find("version='1.0'  encoding='UTF-8'"), std::string::npos) << log.lines[1].text;
    EXPECT_EQ(log.lines[1].text.find('\n'), log.lines[1].text.size() - 1) << log.lines[1].text;

    std::string blank = dir.file("blank.xml");
    // Whitespace only is not the empty kind: the file has bytes, so tinyxml2 parses it and reports
    // an empty document.
    writeFile(blank, " \r\n\t\n");
    EXPECT_FALSE(file.load(blank));
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[2].text, "Error: " + blank + ". XML_ERROR_EMPTY_DOCUMENT.\n");
    EXPECT_EQ(file.getLoadFailure(), Failure::notParsed);
    // After a parse failure there is no document, so save refuses.
    EXPECT_FALSE(file.save());

    writeFile(dir.file("good.xml"), "<a/>");
    // A successful load clears the recorded failure back to none.
    EXPECT_TRUE(file.load(dir.file("good.xml")));
    EXPECT_EQ(file.getLoadFailure(), Failure::none);
}

TEST_F(DomXMLFileTest, FailedReadKeepsTheDocumentAndParseErrorDropsIt)
{
    CapturingLogSink log;
    auto file = loadText("<settings><a>1</a></settings>");
    // With a document already loaded, a file that cannot be opened or is empty leaves the old
    // document in place, and load still returns true.
    EXPECT_TRUE(file->load(dir.file("missing.xml")));
    writeFile(dir.file("empty.xml"), "");
    EXPECT_TRUE(file->load(dir.file("empty.xml")));
    EXPECT_EQ(valueOrNull(file->getValue("settings.a", false)), "'1'");

    writeFile(dir.file("bad.xml"), "<settings>");
    // A parse error, unlike those, discards the old document, so settings is gone afterwards.
    EXPECT_FALSE(file->load(dir.file("bad.xml")));
    EXPECT_EQ(file->getValue("settings.a", true), nullptr);
    EXPECT_FALSE(file->hasValue("settings"));

    writeFile(dir.file("good.xml"), "<other><b>2</b></other>");
    EXPECT_TRUE(file->load(dir.file("good.xml")));
    EXPECT_EQ(valueOrNull(file->getValue("other.b", false)), "'2'");
}

TEST_F(DomXMLFileTest, SaveWritesThePrinterOutput)
{
    struct Case {
        const char* name;
        std::string input;
        std::string saved;
    };
    // Expected output: text whitespace collapsed, children indented by four spaces, and CR LF
    // endings only when the input contained that exact pair; otherwise LF.
    const Case cases[] = {
        {"lf", "<r a=\"1\">\n  <b> some  text </b>\n  <c/>\n</r>\n",
         kBom + "<r a=\"1\">\n    <b>some text</b>\n    <c/>\n</r>\n"},
        {"crlf", "<?xml version=\"1.0\"?>\r\n<r>\r\n<b>x &amp; y</b></r>",
         kBom + "<?xml version=\"1.0\"?>\r\n<r>\r\n    <b>x &amp; y</b>\r\n</r>\r\n"},
        // Only a CR directly followed by LF counts.
        {"cr", "<r>\r<b v=\"&lt;\"/>\r</r>", kBom + "<r>\n    <b v=\"&lt;\"/>\n</r>\n"},
        {"lfcr", "<r>\n\r<b/></r>", kBom + "<r>\n    <b/>\n</r>\n"},
        {"bom", kBom + "<r><!--c--></r>", kBom + "<r>\n    <!--c-->\n</r>\n"},
    };
    for (const Case& c : cases) {
        auto file = loadText(c.input, std::string(c.name) + ".xml");
        ASSERT_TRUE(file->save()) << c.name;
        std::string saved = readFileText(dir.file(std::string(c.name) + ".xml"));
        EXPECT_EQ(saved, c.saved) << c.name;

        // Loading the saved document and saving it again changes nothing.
        auto again = loadText(saved, std::string(c.name) + ".again.xml");
        ASSERT_TRUE(again->save());
        EXPECT_EQ(readFileText(dir.file(std::string(c.name) + ".again.xml")), c.saved) << c.name;
    }
}

TEST_F(DomXMLFileTest, SavedChangesReadBack)
{
    auto file = loadText(kMetadata, "meta.xml");
    // These values contain &, quotes and <, which must be escaped when written and restored when
    // read back.
    file->setValue("metadata.images.image(2)#name", "c & \"d\"");
    file->setValue("metadata.list.item(0)", "x < y");
    EXPECT_TRUE(file->removeValue("metadata.kids"));
    ASSERT_TRUE(file->save());

    DomXMLFile reloaded;
    ASSERT_TRUE(reloaded.load(dir.file("meta.xml")));
    EXPECT_EQ(valueOrNull(reloaded.getValue("metadata.images.image(2)#name", false)), "'c & \"d\"'");
    EXPECT_EQ(valueOrNull(reloaded.getValue("metadata.list.item(0)", false)), "'x < y'");
    EXPECT_EQ(valueOrNull(reloaded.getValue("metadata.images.image(1)#name", false)), "'b'");
    EXPECT_EQ(valueOrNull(reloaded.getValue("metadata.words", false)), "'two words'");
    EXPECT_FALSE(reloaded.hasValue("metadata.kids"));
}

// Lowers the file-size limit for the life of the object, so that writes fail
// with EFBIG whoever runs the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The current limits are kept so that the destructor can restore them exactly.
        getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring
        // it lets the write fail instead.
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        // Only the soft limit is lowered, which an unprivileged process may do and later raise
        // back up to the unchanged hard limit.
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // The limit is restored before the old handler, so no write can meet the low limit while
        // SIGXFSZ has its default action.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previousHandler);
    }

private:
    // Limits read in the constructor, put back on destruction.
    rlimit saved{};
    // The handler in place before SIG_IGN, put back on destruction.
    void (*previousHandler)(int) = SIG_DFL;
};

TEST_F(DomXMLFileTest, FailedWriteReturnsFalseAndKeepsTheOldFile)
{
    const std::string original = "<settings><filter>a</filter></settings>";
    auto file = loadText(original, "settings.xml");
    // filter(3) adds filler elements and 200 characters of text, so the document no longer fits
    // under the 64-byte limit below.
    file->setValue("settings.filter(3)", std::string(200, 'x').c_str());
    {
        // The limit applies only inside this block.
        FileSizeLimit limit(64);
        EXPECT_FALSE(file->save());
    }
    // The failed save must leave the file's previous content on disk.
    EXPECT_EQ(readFileText(dir.file("settings.xml")), original);
    // With the limit lifted, the same document saves.
    EXPECT_TRUE(file->save());
    EXPECT_NE(readFileText(dir.file("settings.xml")), original);
}

TEST_F(DomXMLFileTest, SaveIntoUnwritableDirectoryReturnsFalse)
{
    // Root ignores the directory mode, so the save would succeed and the test would prove nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    const std::string original = "<settings/>";
    auto file = loadText(original, "settings.xml");
    file->setValue("settings.filter", "x");
    // Only the directory loses write permission; settings.xml keeps its own mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_FALSE(file->save());
    // Write permission comes back before the file is read and the directory is left behind.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(readFileText(dir.file("settings.xml")), original);
}

TEST_F(DomXMLFileTest, SaveToVanishedDirectoryReturnsFalse)
{
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/settings.xml";
    writeFile(path, "<settings/>");
    DomXMLFile file;
    ASSERT_TRUE(file.load(path));
    // The file and its directory are both removed after a successful load, so save has nowhere to
    // write.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_FALSE(file.save());
}

}  // namespace
