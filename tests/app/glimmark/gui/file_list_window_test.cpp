/*
 * Tests the file list. It checks which chosen paths are kept, that no path is listed twice, and
 * how directories are read from real files in a temporary directory. It also covers removal,
 * toggling, clearing, and which buttons are enabled by the list's contents, its selection and the
 * busy flag. FakeDialogs answers the choosers and records messages, and listed() gives the list as
 * UTF-8.
 */
#include <gtest/gtest.h>
#include <wx/listbox.h>

#include <string>
#include <vector>

#include "gui_window_fixture.h"
#include "support/test_support.h"

namespace gui_testing {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;
using Paths = std::vector<std::string>;

// The message shown when a single chosen file, or a directory holding one other file, gives no
// image.
const char* const kNotAnImage = "The selected file is not a PNG or JPG image.";

using FileListWindowTest = GuiWindowTest;

struct AddFilesCase {
    std::vector<const char*> chosen;
    Paths listed;
    bool message;
};

TEST_F(FileListWindowTest, ChosenFilesAreFilteredByTheirEndingWhateverItsCase)
{
    // Only names ending in ".png" or ".jpg", in any case, are kept; ".jpeg" and a bare "png" are
    // not. The message appears only when a single file was chosen and rejected.
    const AddFilesCase kCases[] = {
        {{"/t/a.png"}, {"/t/a.png"}, false},
        {{"/t/A.PNG"}, {"/t/A.PNG"}, false},
        {{"/t/b.JpG"}, {"/t/b.JpG"}, false},
        {{"/t/c.jpeg"}, {}, true},
        {{"/t/d.txt"}, {}, true},
        {{"/t/png"}, {}, true},
        // Several files are filtered without a message.
        {{"/t/x.png", "/t/y.bmp", "/t/z.jpeg", "/t/w.jpg"}, {"/t/x.png", "/t/w.jpg"}, false},
        {{"/t/y.bmp", "/t/z.tga"}, {}, false},
        // A path is listed once, in the order first chosen.
        {{"/t/b.png", "/t/a.png", "/t/b.png"}, {"/t/b.png", "/t/a.png"}, false},
        {{"/t/ä ö.png"}, {"/t/ä ö.png"}, false},
    };
    for (const AddFilesCase& item : kCases) {
        SCOPED_TRACE(item.chosen.front());
        // click asserts that the button is enabled, so Clear is pressed only when the list has
        // entries.
        if (fileList()->getClearButton()->IsEnabled())
            click(fileList()->getClearButton());
        dialogs.messages.clear();
        dialogs.files.clear();
        for (const char* path : item.chosen)
            dialogs.files.push_back(wxString::FromUTF8(path));
        // FakeDialogs answers the file chooser with dialogs.files.
        click(fileList()->getAddFilesButton());
        EXPECT_EQ(listed(), item.listed);
        EXPECT_EQ(dialogs.messages, item.message ? Paths{kNotAnImage} : Paths{});
    }
}

TEST_F(FileListWindowTest, AddingAListedPathAgainKeepsOneEntry)
{
    addPaths({"/t/a.png", "/t/b.jpg"});
    addPaths({"/t/b.jpg"});
    // addFile on its own also skips a path already listed.
    fileList()->addFile("/t/a.png");
    // Paths are compared exactly.
    addPaths({"/t/A.png"});
    EXPECT_EQ(listed(), (Paths{"/t/a.png", "/t/b.jpg", "/t/A.png"}));
}

TEST_F(FileListWindowTest, CancelledChoosersAddNothing)
{
    dialogs.cancel = true;
    dialogs.files.push_back("/t/a.png");
    dialogs.directory = "/t";
    click(fileList()->getAddFilesButton());
    click(fileList()->getAddDirectoryButton());
    click(fileList()->getAddDirectoryRecursiveButton());
    // Both directory buttons use the directory chooser, hence two calls against one file-chooser
    // call.
    EXPECT_EQ(dialogs.fileChooserCalls, 1);
    EXPECT_EQ(dialogs.directoryChooserCalls, 2);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(dialogs.messages.empty());
}

// Builds a real tree. The root holds three images, a text file, a ".jpeg" and a dot-named png. sub
// holds e.png and g.tga, sub/deeper holds f.JPG, and one holds only.txt.
class DirectoryTest : public GuiWindowTest {
protected:
    void SetUp() override
    {
        GuiWindowTest::SetUp();
        for (const char* folder : {"sub/deeper", "one"})
            ASSERT_EQ(testing_support::runCommand("mkdir -p " + testing_support::shellQuote(dir.file(folder))), 0);
        for (const char* name : {"a.png", "B.PNG", "c.jpg", "notes.txt", "d.jpeg", ".hidden.png", "sub/e.png",
                                 "sub/deeper/f.JPG", "sub/g.tga", "one/only.txt"})
            ASSERT_TRUE(writeFile(dir.file(name), std::string("x"))) << name;
    }
    // The temporary directory as a chooser gives it: no trailing "/".
    wxString root() const { return wxString::FromUTF8(dir.path().substr(0, dir.path().size() - 1).c_str()); }
    std::string under(const char* name) const { return dir.file(name); }

    TempDir dir;
};

TEST_F(DirectoryTest, ADirectoryAddsItsImagesJoinedWithASlash)
{
    dialogs.directory = root();
    click(fileList()->getAddDirectoryButton());
    // Sorted by bytes; dot-names and other kinds left out; no message for them.
    EXPECT_EQ(listed(), (Paths{under("B.PNG"), under("a.png"), under("c.jpg")}));
    EXPECT_TRUE(dialogs.messages.empty());

    // The recursive add skips the root images already listed and appends those below in byte
    // order. "sub/deeper/f.JPG" comes before "sub/e.png" since 'd' < 'e', and g.tga is left out.
    click(fileList()->getAddDirectoryRecursiveButton());
    EXPECT_EQ(listed(),
              (Paths{under("B.PNG"), under("a.png"), under("c.jpg"), under("sub/deeper/f.JPG"), under("sub/e.png")}));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.directoryChooserCalls, 2);
}

TEST_F(DirectoryTest, ADirectoryNamedWithItsSlashGivesTheSamePaths)
{
    // With or without the trailing slash the paths have a single "/". The non-recursive add of sub
    // finds only e.png, which is already listed.
    fileList()->addDirectory(wxString::FromUTF8(dir.file("sub/").c_str()), true);
    EXPECT_EQ(listed(), (Paths{under("sub/deeper/f.JPG"), under("sub/e.png")}));
    fileList()->addDirectory(wxString::FromUTF8(dir.file("sub").c_str()), false);
    EXPECT_EQ(listed(), (Paths{under("sub/deeper/f.JPG"), under("sub/e.png")}));
}

TEST_F(DirectoryTest, ADirectoryOfOneOtherFileGetsTheMessage)
{
    // A directory holding just one other file gets the message, unlike the root with its several
    // non-images.
    fileList()->addDirectory(wxString::FromUTF8(dir.file("one").c_str()), false);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(dialogs.messages, Paths{kNotAnImage});
}

TEST_F(DirectoryTest, AMissingDirectoryAddsNothing)
{
    // A missing directory adds nothing and shows no message.
    fileList()->addDirectory(wxString::FromUTF8(dir.file("missing").c_str()), true);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(FileListWindowTest, RemovingSelectedEntriesKeepsTheOthersInOrder)
{
    addPaths({"/t/0.png", "/t/1.png", "/t/2.png", "/t/3.png", "/t/4.png"});
    // Removes 1.png and 3.png.
    select({1, 3});
    click(fileList()->getRemoveSelectedButton());
    EXPECT_EQ(listed(), (Paths{"/t/0.png", "/t/2.png", "/t/4.png"}));
    // Removal leaves nothing selected, so Remove is disabled again.
    EXPECT_FALSE(fileList()->getHasSelection());
    EXPECT_FALSE(fileList()->getRemoveSelectedButton()->IsEnabled());
    // Removed paths can be added again.
    addPaths({"/t/3.png"});
    EXPECT_EQ(listed(), (Paths{"/t/0.png", "/t/2.png", "/t/4.png", "/t/3.png"}));

    select({0, 1, 2, 3});
    click(fileList()->getRemoveSelectedButton());
    EXPECT_TRUE(listed().empty());
    // An empty list disables Start.
    EXPECT_FALSE(panel()->getStartButton()->IsEnabled());
}

TEST_F(FileListWindowTest, ToggleInvertsEverySelectionAndClearEmptiesTheList)
{
    addPaths({"/t/0.png", "/t/1.png", "/t/2.png", "/t/3.png"});
    select({0, 2});
    // Toggling {0, 2} in a list of four gives {1, 3}.
    click(fileList()->getToggleSelectionButton());
    wxArrayInt selections;
    fileList()->getFileList()->GetSelections(selections);
    EXPECT_EQ(std::vector<int>(selections.begin(), selections.end()), (std::vector<int>{1, 3}));
    EXPECT_TRUE(fileList()->getRemoveSelectedButton()->IsEnabled());

    click(fileList()->getClearButton());
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(fileList()->getHasSelection());
    addPaths({"/t/0.png"});
    EXPECT_EQ(listed(), Paths{"/t/0.png"});
}

TEST_F(FileListWindowTest, TheTimerSeesADeselectionThatRaisedNoEvent)
{
    addPaths({"/t/0.png", "/t/1.png"});
    select({1});
    ASSERT_TRUE(fileList()->getRemoveSelectedButton()->IsEnabled());
    // Deselect raises no list event, so only the window's periodic check can disable Remove.
    fileList()->getFileList()->Deselect(1);
    EXPECT_TRUE(pumpUntil([&] { return !fileList()->getRemoveSelectedButton()->IsEnabled(); }));
    EXPECT_FALSE(fileList()->getHasSelection());
}

// List state to set up (entry count, a selection, the busy flag) and the enabled state expected of
// each button group.
struct ButtonCase {
    size_t entries;
    bool selected;
    bool busy;
    bool add, remove, toggleAndClear, start;
};

TEST_F(FileListWindowTest, ButtonsFollowTheListAndTheBusyFlag)
{
    // Add buttons need only not busy. Toggle, Clear and Start need entries, and Remove needs a
    // selection. Busy disables them all.
    const ButtonCase kCases[] = {
        {0, false, false, true, false, false, false}, {2, false, false, true, false, true, true},
        {2, true, false, true, true, true, true},     {2, true, true, false, false, false, false},
        {0, false, true, false, false, false, false},
    };
    for (const ButtonCase& item : kCases) {
        SCOPED_TRACE(testing::Message() << item.entries << " entries, selected " << item.selected << ", busy "
                                        << item.busy);
        // Busy is cleared first so that Clear can be clicked for the next case.
        fileList()->setBusy(false);
        if (fileList()->getClearButton()->IsEnabled())
            click(fileList()->getClearButton());
        if (item.entries)
            addPaths({"/t/0.png", "/t/1.png"});
        if (item.selected)
            select({1});
        fileList()->setBusy(item.busy);
        EXPECT_EQ(fileList()->getAddFilesButton()->IsEnabled(), item.add);
        EXPECT_EQ(fileList()->getAddDirectoryButton()->IsEnabled(), item.add);
        EXPECT_EQ(fileList()->getAddDirectoryRecursiveButton()->IsEnabled(), item.add);
        EXPECT_EQ(fileList()->getRemoveSelectedButton()->IsEnabled(), item.remove);
        EXPECT_EQ(fileList()->getToggleSelectionButton()->IsEnabled(), item.toggleAndClear);
        EXPECT_EQ(fileList()->getClearButton()->IsEnabled(), item.toggleAndClear);
        EXPECT_EQ(panel()->getStartButton()->IsEnabled(), item.start);
        EXPECT_EQ(panel()->getCanStart(), item.start);
    }
}

TEST(FileListOrder, SelectionIndicesSortFromTheHighestDown)
{
    wxArrayInt indices;
    for (int index : {3, 0, 4, 1})
        indices.push_back(index);
    // compareDescending turns {3, 0, 4, 1} into {4, 3, 1, 0}.
    indices.Sort(compareDescending);
    EXPECT_EQ(std::vector<int>(indices.begin(), indices.end()), (std::vector<int>{4, 3, 1, 0}));
}

}  // namespace
}  // namespace gui_testing
