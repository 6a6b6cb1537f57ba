#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/textctrl.h>

#include <string>

#include "gui_window_fixture.h"

namespace gui_testing {
namespace {

using WindowScreenshotTest = GuiWindowTest;

// A blank or unpainted window has a handful of colours; text, frames and
// buttons drawn with anti-aliasing give many more.
constexpr size_t kMinimumColours = 24;

TEST_F(WindowScreenshotTest, BothWindowsShowTheirControls)
{
    addPaths({"/textures/rock_diffuse.png", "/textures/rock_normal.png", "/textures/sky.jpg"});
    select({1});
    Log::getInstance().info("Converting rock_diffuse.png\n");
    wxTheApp->ProcessPendingEvents();
    window->SetSize(wxSize(900, 700));
    window->Raise();
    pumpFor(300);

    struct Shot {
        const char* name;
        wxWindow* window;
    };
    const Shot kShots[] = {{"conversion_window.png", window}, {"file_list_window.png", fileList()}};
    for (const Shot& shot : kShots) {
        SCOPED_TRACE(shot.name);
        // A loaded machine may take a while to paint the window.
        wxBitmap bitmap;
        size_t colours = 0;
        pumpUntil([&] {
            bitmap = captureWindow(shot.window);
            colours = bitmap.IsOk() ? countColours(bitmap) : 0;
            return colours >= kMinimumColours;
        });
        ASSERT_TRUE(bitmap.IsOk());
        const std::string path = screenshotDirectory() + shot.name;
        EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG)) << path;
        EXPECT_GE(colours, kMinimumColours) << path;
        RecordProperty(shot.name, int(colours));
    }
}

}  // namespace
}  // namespace gui_testing
