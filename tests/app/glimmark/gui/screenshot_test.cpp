// What the conversion window shows on the virtual display: its controls with
// their labels, laid out apart inside the frame, and on the screen the
// selected entry highlighted, the log line in the log pane, an empty error
// pane and a greyed-out Cancel. The screenshots are kept in the build tree.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gui_window_fixture.h"

namespace gui_testing {
namespace {

using WindowScreenshotTest = GuiWindowTest;

std::string text(const wxString& label) { return std::string(label.utf8_str()); }

// A capture of a window with its position on the screen.
class Screen {
public:
    explicit Screen(wxWindow* window) : origin(window->GetScreenRect().GetTopLeft())
    {
        const wxBitmap bitmap = captureWindow(window);
        if (bitmap.IsOk())
            image = bitmap.ConvertToImage();
    }
    bool ok() const { return image.IsOk(); }
    void save(const std::string& path) const { EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG)) << path; }

    // 0 black .. 255 white, of the pixel at a screen position.
    int luminance(int x, int y) const
    {
        const int ix = x - origin.x, iy = y - origin.y;
        if (!ok() || ix < 0 || iy < 0 || ix >= image.GetWidth() || iy >= image.GetHeight())
            return -1;
        return (image.GetRed(ix, iy) * 299 + image.GetGreen(ix, iy) * 587 + image.GetBlue(ix, iy) * 114) / 1000;
    }
    // The darkest and lightest pixel of a screen rectangle.
    std::pair<int, int> range(const wxRect& rect) const
    {
        int darkest = 256, lightest = -1;
        for (int y = rect.GetTop(); y <= rect.GetBottom(); ++y) {
            for (int x = rect.GetLeft(); x <= rect.GetRight(); ++x) {
                const int l = luminance(x, y);
                darkest = std::min(darkest, l);
                lightest = std::max(lightest, l);
            }
        }
        return {darkest, lightest};
    }
    // Runs of one luminance down the column x from top to bottom, as
    // (first row, rows, luminance).
    struct Run {
        int top, rows, luminance;
    };
    std::vector<Run> column(int x, int top, int bottom) const
    {
        std::vector<Run> runs;
        for (int y = top; y <= bottom; ++y) {
            const int l = luminance(x, y);
            if (runs.empty() || runs.back().luminance != l)
                runs.push_back({y, 0, l});
            ++runs.back().rows;
        }
        return runs;
    }

private:
    wxPoint origin;
    wxImage image;
};

// The inside of a control, clear of its frame.
wxRect inside(wxWindow* control) { return control->GetScreenRect().Deflate(4); }

// Text is drawn in dark grey at most; a control's frame and face are lighter.
constexpr int kTextDarkerThan = 110;

// What the screen must show, as one text per fact that does not hold.
std::vector<std::string> screenFaults(const Screen& screen, FileListWindow* files, ConversionPanel* panel,
                                      ConversionWindow* window)
{
    std::vector<std::string> faults;
    if (!screen.ok())
        return {"no capture"};
    // Entry 1 of 3 selected: down a column right of the paths' text, the list's
    // background for about a row, one row of another colour, then background
    // to the bottom.
    const wxRect list = inside(files->getFileList());
    const std::vector<Screen::Run> runs = screen.column(list.GetRight() - 8, list.GetTop(), list.GetBottom());
    if (runs.size() != 3 || runs[0].luminance != runs[2].luminance || runs[1].rows < 12 ||
        runs[0].rows < runs[1].rows / 2 || runs[2].rows <= runs[1].rows)
        faults.push_back("the list does not show its second entry highlighted");
    for (wxButton* button : {files->getAddFilesButton(), files->getClearButton(), panel->getStartButton()}) {
        if (screen.range(inside(button)).first >= kTextDarkerThan)
            faults.push_back("no label drawn on " + text(button->GetLabel()));
    }
    if (screen.range(inside(panel->getCancelButton())).first < screen.range(inside(panel->getStartButton())).first + 40)
        faults.push_back("Cancel is not drawn greyed out beside Start");
    if (screen.range(inside(window->getLogPane())).first >= kTextDarkerThan)
        faults.push_back("the log pane shows no text");
    const auto errors = screen.range(inside(window->getErrorPane()));
    if (errors.first != errors.second)
        faults.push_back("the error pane is not empty");
    return faults;
}

TEST_F(WindowScreenshotTest, TheWindowShowsItsControlsListAndLog)
{
    addPaths({"/textures/rock_diffuse.png", "/textures/rock_normal.png", "/textures/sky.jpg"});
    select({1});
    Log::getInstance().info("Converting rock_diffuse.png\n");
    wxTheApp->ProcessPendingEvents();
    window->SetSize(wxSize(900, 700));
    window->Raise();
    pumpFor(300);

    // What the controls hold.
    EXPECT_EQ(text(title()), "Texture conversion");
    EXPECT_EQ(listed(), (std::vector<std::string>{"/textures/rock_diffuse.png", "/textures/rock_normal.png",
                                                  "/textures/sky.jpg"}));
    wxArrayInt selections;
    ASSERT_EQ(fileList()->getFileList()->GetSelections(selections), 1);
    EXPECT_EQ(selections[0], 1);
    EXPECT_EQ(text(window->getLogPane()->GetValue()), "Converting rock_diffuse.png\n");
    EXPECT_EQ(text(window->getErrorPane()->GetValue()), "");

    // Every control, with the text it shows; the file buttons and the
    // conversion's buttons top to bottom.
    struct Control {
        wxWindow* window;
        const char* label;
    };
    const std::vector<Control> fileButtons = {
        {fileList()->getAddFilesButton(), "Add files..."},
        {fileList()->getAddDirectoryButton(), "Add directory..."},
        {fileList()->getAddDirectoryRecursiveButton(), "Add directory tree..."},
        {fileList()->getRemoveSelectedButton(), "Remove selected"},
        {fileList()->getToggleSelectionButton(), "Invert selection"},
        {fileList()->getClearButton(), "Clear"},
    };
    const std::vector<Control> runButtons = {{panel()->getStartButton(), "Start"},
                                             {panel()->getCancelButton(), "Cancel"}};
    std::vector<Control> rowLabels;
    for (wxWindow* child : panel()->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            rowLabels.push_back({label, nullptr});
    }
    const char* const kRowLabels[] = {"Architecture:", "Quality:", "Mipmaps:", "Color space:"};
    ASSERT_EQ(rowLabels.size(), std::size(kRowLabels));
    wxChoice* const choices[] = {panel()->getArchitectureChoice(), panel()->getQualityChoice(),
                                 panel()->getMipmapsChoice(), panel()->getColorSpaceChoice()};
    const char* const kChoiceTexts[] = {"All", "Medium", "Generate all", "Guess from filename"};
    std::vector<Control> controls = fileButtons;
    controls.insert(controls.end(), runButtons.begin(), runButtons.end());
    for (size_t row = 0; row < std::size(kRowLabels); ++row) {
        rowLabels[row].label = kRowLabels[row];
        controls.push_back(rowLabels[row]);
        controls.push_back({choices[row], kChoiceTexts[row]});
    }
    controls.push_back({fileList()->getFileList(), nullptr});
    controls.push_back({window->getLogPane(), nullptr});
    controls.push_back({window->getErrorPane(), nullptr});

    const wxRect client(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control& c = controls[i];
        const std::string name = c.label ? c.label : text(c.window->GetName());
        SCOPED_TRACE(name);
        if (auto* choice = dynamic_cast<wxChoice*>(c.window)) {
            EXPECT_EQ(text(choice->GetStringSelection()), c.label);
        } else if (c.label) {
            EXPECT_EQ(text(c.window->GetLabel()), c.label);
        }
        EXPECT_TRUE(c.window->IsShownOnScreen());
        const wxRect rect = c.window->GetScreenRect();
        EXPECT_GE(rect.width, 16);
        EXPECT_GE(rect.height, 12);
        EXPECT_TRUE(client.Contains(rect)) << "outside the frame";
        for (size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(rect.Intersects(controls[j].window->GetScreenRect()))
                << "over " << (controls[j].label ? controls[j].label : text(controls[j].window->GetName()));
        }
    }

    // The boxes around the parts, and where the parts lie.
    EXPECT_EQ(text(fileList()->GetParent()->GetLabel()), "Source images");
    EXPECT_EQ(text(panel()->GetParent()->GetLabel()), "Conversion");
    EXPECT_EQ(text(window->getLogPane()->GetParent()->GetLabel()), "Log");
    EXPECT_EQ(text(window->getErrorPane()->GetParent()->GetLabel()), "Errors");
    const wxRect list = fileList()->getFileList()->GetScreenRect();
    for (size_t i = 0; i < fileButtons.size(); ++i) {
        const wxRect button = fileButtons[i].window->GetScreenRect();
        EXPECT_GT(button.GetLeft(), list.GetRight()) << fileButtons[i].label;
        if (i > 0) {
            EXPECT_GT(button.GetTop(), fileButtons[i - 1].window->GetScreenRect().GetBottom()) << fileButtons[i].label;
        }
    }
    for (size_t row = 0; row < std::size(kRowLabels); ++row) {
        const wxRect label = rowLabels[row].window->GetScreenRect(), choice = choices[row]->GetScreenRect();
        EXPECT_LT(label.GetRight(), choice.GetLeft()) << kRowLabels[row];
        EXPECT_TRUE(choice.Contains(wxPoint(choice.GetLeft(), label.GetTop() + label.height / 2))) << kRowLabels[row];
        EXPECT_GT(label.GetTop(), list.GetBottom()) << kRowLabels[row];
        if (row > 0) {
            EXPECT_GT(label.GetTop(), rowLabels[row - 1].window->GetScreenRect().GetBottom()) << kRowLabels[row];
        }
    }
    const wxRect start = panel()->getStartButton()->GetScreenRect();
    EXPECT_GT(start.GetLeft(), choices[0]->GetScreenRect().GetRight());
    EXPECT_GT(panel()->getCancelButton()->GetScreenRect().GetTop(), start.GetBottom());
    const wxRect log = window->getLogPane()->GetScreenRect(), errors = window->getErrorPane()->GetScreenRect();
    EXPECT_GT(log.GetTop(), choices[3]->GetScreenRect().GetBottom());
    EXPECT_GT(errors.GetLeft(), log.GetRight());
    EXPECT_EQ(errors.GetTop(), log.GetTop());

    // On the screen; a loaded machine may take a while to paint the window.
    std::vector<std::string> faults;
    pumpUntil([&] {
        faults = screenFaults(Screen(window), fileList(), panel(), window);
        return faults.empty();
    });
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault;
    Screen(window).save(screenshotDirectory() + "conversion_window.png");
    Screen(fileList()).save(screenshotDirectory() + "file_list_window.png");
}

}  // namespace
}  // namespace gui_testing
