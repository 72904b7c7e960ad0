// The tray's menu model, its fingerprint, the loop's rebuilds and the menu handlers, over
// scripted displays and fake windows.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <string>
#include <vector>

#include <algorithm>
#include <functional>

#include "ShellFakes.h"
#include "core/Helpers.h"
#include "displays/Calibration.h"
#include "displays/ICalibration.h"
#include "media/IFrameSource.h"
#include "shell/BaseTray.h"

namespace {

using namespace shelltest;

// Display i: "MON<i>", model by `versions`, origin (100 i, 0), 100 x 50; a calibration with the
// firmware of `firmware` when set; a validation when set.
class TrayDisplays : public FakeSystemInformation {
public:
    using FakeSystemInformation::FakeSystemInformation;
    // The base does the range check and the side-by-side layout; the offsets then apply to each
    // display alike. With dx 7 and dw 1, display 2 is at x 207 and 101 wide.
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height, bool b) override
    {
        if (FakeSystemInformation::monitor_rect(index, x, y, width, height, b) != Completion)
            return ErrorInParams;
        x += dx;
        width += dw;
        return Completion;
    }
    Results monitor_name(unsigned index, std::string& name, bool) override
    {
        // The count() test keeps operator[] from inserting an empty name for an unlisted display.
        // There is no range check, so an index past the last display gets a name too.
        name = names.count(index) ? names[index] : "MON" + std::to_string(index);
        return Completion;
    }
    Results monitor_hw(unsigned index, QVTHWVersion& version) override
    {
        if (!versions.count(index))
            return Failure;
        version = versions[index];
        return Completion;
    }
    // An entry with an empty string still yields a calibration, so a test can tell "no
    // calibration" from "calibration without a firmware version".
    Results monitor_read_calibration(unsigned index, std::shared_ptr<ICalibration>& out, bool) override
    {
        if (!firmware.count(index))
            return Failure;
        out = std::make_shared<Calibration>();
        out->SetFirmwareVersion(firmware[index]);
        return Completion;
    }
    Results validate_monitor(unsigned index, std::shared_ptr<MonitorValidation>& out, bool) override
    {
        if (!validations.count(index))
            return Failure;
        // Callers get their own copy, so a later change to the map shows only in the next call's
        // answer.
        out = std::make_shared<MonitorValidation>(validations.at(index));
        return Completion;
    }
    Results application_asset_path(std::wstring& path) override
    {
        path = assets;
        return Completion;
    }

    // These fields have no lock, unlike the base's lists, so a test must change them when no other
    // thread is querying the displays.
    int dx = 0;
    unsigned dw = 0;
    std::map<unsigned, std::string> names;
    std::map<unsigned, QVTHWVersion> versions;
    std::map<unsigned, std::string> firmware;
    std::map<unsigned, MonitorValidation> validations;
    // Must end with a slash, because file names are appended directly.
    std::wstring assets = utf8_to_wide_lossy(KAVRIN_RESOURCES_DIR);
};

// Each found value is paired with its expected one (width and height, scale, orientation, bits per
// pixel), and here the pairs are equal, so no failure is reported.
MonitorValidation valid()
{
    return MonitorValidation(1536, 2048, 1536, 2048, {1, 1}, {1, 1}, MonitorOrientation0, MonitorOrientation0, 32, 32);
}

// Each of the four checks fails: 1920x1080 against 1536x2048, scale 1.5,2 against 1,1, a 90 degree
// turn against none, and 24 bits against 32.
MonitorValidation everything_wrong()
{
    return MonitorValidation(1920, 1080, 1536, 2048, {1.5f, 2}, {1, 1}, MonitorOrientation90, MonitorOrientation0, 24, 32);
}

std::string callback_name(void (*callback)(tray_menu*))
{
    const std::map<void (*)(tray_menu*), std::string> names = {
        {BaseTray::DisplayOSSpecificSettingsHelp, "Help"}, {BaseTray::ToggleDebugView, "ToggleDebugView"},
        {BaseTray::Toggle, "Toggle"},                       {BaseTray::SetAutostart, "SetAutostart"},
        {BaseTray::ClearAutostart, "ClearAutostart"},       {BaseTray::Restart, "Restart"},
        {BaseTray::Exit, "Exit"},
    };
    // An unknown handler becomes "?", so a wrongly wired entry shows up as a differing line
    // instead of ending the walk.
    const auto found = names.find(callback);
    return found == names.end() ? "?" : found->second;
}

// One line per entry: indent, text, "[off]" when disabled, "-> callback(head)"; separators "---".
void render(const tray_menu* entries, const BaseTray* context, int depth, std::vector<std::string>& lines)
{
    // The list ends at the first entry with empty text. A null list is accepted as well, which
    // lets the recursion below pass the submenu of an entry that has none.
    for (const tray_menu* e = entries; e && !e->text.empty(); ++e) {
        std::string line(static_cast<size_t>(depth) * 2, ' ');
        line += e->text == kTraySeparator ? "---" : e->text;
        if (e->disabled)
            line += " [off]";
        if (e->callback)
            line += " -> " + callback_name(e->callback) + "(" + std::to_string(e->head_index) + ")";
        lines.push_back(line);
        // The handlers find their tray through this pointer, so each entry is checked, submenus
        // included. A mismatch fails the test but the walk goes on.
        EXPECT_EQ(e->context, context) << e->text;
        render(e->submenu.get(), context, depth + 1, lines);
    }
}

std::vector<std::string> lines_of(BaseTray& tray)
{
    std::vector<std::string> lines;
    // The walk stays in the same expression as UpdateTray(), so the returned record lives until
    // the raw menu pointer is no longer used.
    render(tray.UpdateTray()->menu.get(), &tray, 0, lines);
    return lines;
}

const std::string kVersion = "Version: " + VeyraKavrinVersion() + " " + KAVRIN_BUILD_ID_FOR_TEST + " [off]";

// The two leading spaces are render's indent at depth 1. For head 2 the first line is "  Toggle
// Debug View -> ToggleDebugView(2)".
std::vector<std::string> submenu_actions(unsigned head)
{
    const std::string h = "(" + std::to_string(head) + ")";
    return {"  Toggle Debug View -> ToggleDebugView" + h, "  Toggle Window -> Toggle" + h,
            "  Set Autostart Playlist -> SetAutostart" + h, "  Clear Autostart Playlist -> ClearAutostart" + h};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class TrayModelTest : public ShellTest {
protected:
    void SetUp() override
    {
        // The base goes first because it installs its own displays, which are then replaced. From
        // here on `information` is no longer what ClassFactory hands out; tests must script
        // `displays`, where 0 and 2 are the maker's and 1 is not.
        ShellTest::SetUp();
        displays = std::make_shared<TrayDisplays>(std::vector<bool>{true, false, true});
        ClassFactory::set_system_information(displays);
    }
    std::shared_ptr<TrayDisplays> displays;
};

TEST_F(TrayModelTest, NoMakerDisplayGivesTheShortMenu)
{
    // One display is attached, yet the menu says 0 devices: only the maker's are counted and
    // listed.
    displays->set_makers({false});
    BaseTray tray({}, service);
    EXPECT_EQ(lines_of(tray), (std::vector<std::string>{"Veyra Kavrin [off]", kVersion, "---",
                                                        "0 devices connected [off]", "---",
                                                        "Restart Kavrin -> Restart(0)", "Exit Kavrin -> Exit(0)"}));
    // The same tray reads the displays anew on each UpdateTray(). The title keeps the system
    // index, so the single counted device is called "Display 1".
    displays->set_makers({false, true});
    const auto one = lines_of(tray);
    ASSERT_GT(one.size(), 4u);
    EXPECT_EQ(one[3], "1 device connected [off]");
    EXPECT_EQ(one[4], "Display 1: Third-Party Non-Veyra") << "no hardware version: named after version 7";
}

TEST_F(TrayModelTest, TwoMakerDisplaysWithTheirDetails)
{
    displays->versions = {{0, pellin}, {2, quillon_gen2}};
    // Display 2 has a calibration with an empty version, and its expected rows hold no firmware
    // line. Its passing validation adds no rows either.
    displays->firmware = {{0, "1.2.3"}, {2, ""}};
    displays->validations.emplace(2, valid());
    BaseTray tray({}, service);
    EXPECT_EQ(lines_of(tray),
              joined({{"Veyra Kavrin [off]", kVersion, "---", "2 devices connected [off]", "Display 0: Veyra Pellin",
                       "  Name: MON0 [off]", "  Firmware Version: 1.2.3 [off]", "  Pos: 0,0 [off]", "  Dim: 100,50 [off]"},
                      submenu_actions(0),
                      {"Display 2: Veyra Quillon", "  Name: MON2 [off]", "  Pos: 200,0 [off]", "  Dim: 100,50 [off]"},
                      submenu_actions(2),
                      {"---", "Restart Kavrin -> Restart(0)", "Exit Kavrin -> Exit(0)"}}));
}

TEST_F(TrayModelTest, ValidationFailuresAreListedBetweenTheSizeAndTheActions)
{
    displays->set_makers({true, true});
    displays->validations.emplace(0, MonitorValidation(1536, 2048, 1536, 2048, {1, 1}, {1, 1}, MonitorOrientation0,
                                                       MonitorOrientation0, 24, 32));
    displays->validations.emplace(1, everything_wrong());
    BaseTray tray({}, service);
    const auto lines = lines_of(tray);
    // std::search needs the rows to be adjacent. Starting at the size row and ending at the first
    // action therefore pins the place of the block and proves that the three passing checks add
    // nothing.
    const std::vector<std::string> bit_depth_only = {
        "  Dim: 100,50 [off]", "  ---", "  Invalid Settings Detected!",
        "  Invalid Bit Depth: 24 bits per pixel expected 32 bits per pixel",
        "  (Click here for support information to correct the settings) -> Help(0)", "  ---",
        "  Toggle Debug View -> ToggleDebugView(0)"};
    EXPECT_TRUE(std::search(lines.begin(), lines.end(), bit_depth_only.begin(), bit_depth_only.end()) != lines.end());
    const std::vector<std::string> all_four = {
        "  Invalid Settings Detected!", "  Invalid Resolution: (1920,1080) expected (1536,2048)",
        "  Invalid Scale: (1.5,2) expected (1,1)", "  Invalid Orientation: (Rotated 90) expected (No Rotation)",
        "  Invalid Bit Depth: 24 bits per pixel expected 32 bits per pixel"};
    EXPECT_TRUE(std::search(lines.begin(), lines.end(), all_four.begin(), all_four.end()) != lines.end());
}

TEST_F(TrayModelTest, WithThePlugInEveryDisplayIsListedAndEndsWithItsEntry)
{
    ASSERT_EQ(ClassFactory::load_tmode(KAVRIN_TEST_TMODE), Completion);
    // RTLD_NOLOAD gives a handle only if the library is already mapped, so the assertion below
    // also shows that load_tmode mapped this file.
    void* library = dlopen(KAVRIN_TEST_TMODE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(library);
    auto set_override = reinterpret_cast<void (*)(std::shared_ptr<ICalibration>*)>(dlsym(library, "test_tmode_set_override"));
    ASSERT_TRUE(set_override);
    std::shared_ptr<ICalibration> calibration = std::make_shared<Calibration>();
    set_override(&calibration);
    // The plug-in answers with its override for this name, so the override row is expected under
    // display 1.
    displays->names[1] = "TESTMON";
    {
        // The inner scope destroys the tray, and with it a menu holding a plug-in entry, before
        // teardown closes the plug-in.
        BaseTray tray({}, service);
        const auto lines = lines_of(tray);
        // `rfind(..., 0) == 0` is a prefix test, and submenu rows begin with spaces, so only
        // top-level display titles are counted. All three appear, though just two are the maker's.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Display ", 0) == 0; }), 3);
        const std::vector<std::string> second = {"Display 1: Third-Party Non-Veyra", "  Name: TESTMON [off]",
                                                 "  Pos: 100,0 [off]", "  Dim: 100,50 [off]",
                                                 "  Using TMode Override Calibration  [off]"};
        EXPECT_TRUE(std::search(lines.begin(), lines.end(), second.begin(), second.end()) != lines.end());
        const std::vector<std::string> tail = {"  Clear Autostart Playlist -> ClearAutostart(1)", "  Plug-in entry for TESTMON [off]",
                                               "Display 2: Third-Party Non-Veyra"};
        EXPECT_TRUE(std::search(lines.begin(), lines.end(), tail.begin(), tail.end()) != lines.end());
    }
    std::shared_ptr<ICalibration> none;
    // The override is emptied while the library is still mapped; the test's own handle is closed
    // last, after teardown has used the plug-in.
    set_override(&none);
    ClassFactory::teardown_process();
    dlclose(library);
}

TEST_F(TrayModelTest, TheFingerprintFollowsPlaceSizeAndValidationButNotNameOrFirmware)
{
    BaseTray tray({}, service);
    const struct {
        const char* change;
        std::function<void(TrayDisplays&)> apply;
        bool rebuilds;
    } cases[] = {
        {"position", [](TrayDisplays& d) { d.dx = 7; }, true},
        {"size", [](TrayDisplays& d) { d.dw = 1; }, true},
        {"a validation appears", [](TrayDisplays& d) { d.validations.emplace(0, valid()); }, true},
        {"its failures", [](TrayDisplays& d) { d.validations.insert_or_assign(0, everything_wrong()); }, true},
        {"name", [](TrayDisplays& d) { d.names[0] = "RENAMED"; }, false},
        {"firmware", [](TrayDisplays& d) { d.firmware[0] = "9.9"; }, false},
    };
    for (const auto& c : cases) {
        // Changes pile up on the same displays, so the reference is taken afresh for each case.
        // The fourth case turns the valid result of the third into a failing one, which shows that
        // the content counts and not just its presence.
        const std::string before = tray.UpdateTray()->fingerprint;
        c.apply(*displays);
        EXPECT_EQ(tray.UpdateTray()->fingerprint != before, c.rebuilds) << c.change;
    }
}

// Records when the loop installs a new menu.
class RecordingTray : public BaseTray {
public:
    using BaseTray::BaseTray;
    std::vector<int> installs;
    // Raised by the test's pump, so install_menu can note the pass in which it was called.
    int pass = 0;

protected:
    void install_menu(tray& record) override
    {
        EXPECT_NE(&record, current_menu().get()) << "the old record is still current while the new one goes in";
        installs.push_back(pass);
    }
};

TEST_F(TrayModelTest, TheLoopRebuildsOnlyWhenTheFingerprintChanged)
{
    // The pump captures this pointer by reference and is written before the tray exists. It must
    // not run until the assignment further down, since it dereferences the pointer at once.
    std::shared_ptr<RecordingTray> tray;
    TrayLoopParts parts;
    parts.pump = [&] {
        const int pass = ++tray->pass;
        // Changes are made well before the pass that notices them. The loop compares fingerprints
        // at passes 33, 66 and 99, so the edits at 10 and 40 each cause one install, and the
        // rename at 70 causes none.
        if (pass == 10)
            displays->dx = 5; // seen at pass 33
        if (pass == 40)
            displays->dw = 3; // seen at pass 66
        if (pass == 70)
            displays->names[0] = "RENAMED"; // not a change at 99
        // Ends the loop from within, one pass after the last comparison, so go_modal can return.
        if (pass == 100)
            tray->teardown_process();
    };
    // Returns at once without sleeping, so the hundred passes do not depend on real time.
    parts.wait_for_signal = [](std::chrono::milliseconds) { return false; };
    tray = std::make_shared<RecordingTray>(parts, service);
    // Holding the first record keeps its memory from being reused, so the later comparison cannot
    // match a new record at the same address.
    const auto first = tray->current_menu();
    EXPECT_EQ(tray->go_modal(), 0);
    EXPECT_EQ(tray->installs, (std::vector<int>{33, 66}));
    EXPECT_NE(tray->current_menu(), first);
    // The position and size changes are still in force and the rename does not count, so a fresh
    // record must carry the installed fingerprint.
    EXPECT_EQ(tray->current_menu()->fingerprint, tray->UpdateTray()->fingerprint);
}

// Builds the entry a click would deliver. The context is a raw pointer, so the tray must outlive
// the entry.
tray_menu action(BaseTray& tray, unsigned head)
{
    tray_menu entry;
    entry.context = &tray;
    entry.head_index = head;
    return entry;
}

// The path the active source plays, or for a playlist not started, its first item's.
std::wstring active_path(IWindow& window)
{
    std::shared_ptr<IFrameSource> source;
    std::wstring path;
    // With no active source the path stays empty, and the cast below turns a null source into a
    // null playlist, so the result is an empty string.
    if (window.get_active_source(source) == Completion && source)
        source->path(path);
    if (auto playlist = std::dynamic_pointer_cast<IPlaylist>(source); playlist && path.empty())
        playlist->get_uri(0, path);
    return path;
}

TEST_F(TrayModelTest, ToggleDebugViewShowsTheTestQuiltThenHidesIt)
{
    BaseTray tray({}, service);
    auto entry = action(tray, 0);
    const std::wstring quilt = displays->assets + L"default-quilt_qs5x9a1.78.jpg";

    BaseTray::ToggleDebugView(&entry);
    // Windows are made on demand: the first use creates the one for display 0. The assertion also
    // guards the access to made[0].
    ASSERT_EQ(made_count(), 1u);
    auto window = made[0];
    bool showing = false;
    window->get_showing(showing);
    EXPECT_TRUE(showing) << "a hidden window is shown with the quilt";
    EXPECT_EQ(active_path(*window), quilt);

    BaseTray::ToggleDebugView(&entry);
    window->get_showing(showing);
    EXPECT_FALSE(showing) << "a second use hides it";

    // On a window showing something else, the quilt takes its place and the window stays shown.
    window->queue_source(L"other", std::make_shared<testsupport::IdleSourceOf<IFrameSource>>());
    // The source is queued under a name and then picked by it while the window is still hidden
    // from the second toggle.
    window->show_source(L"other", nullptr);
    window->show(true);
    BaseTray::ToggleDebugView(&entry);
    window->get_showing(showing);
    EXPECT_TRUE(showing);
    EXPECT_EQ(active_path(*window), quilt);
    // The first two values come from the first two toggles and the last from the test's own
    // show(true). The third toggle adds none.
    EXPECT_EQ(window->shows(), (std::vector<bool>{true, false, true})) << "no hide, no second show";
}

TEST_F(TrayModelTest, ATestQuiltThatDoesNotLoadChangesNothing)
{
    displays->assets = L"/no/such/folder/";
    BaseTray tray({}, service);
    auto entry = action(tray, 0);
    BaseTray::ToggleDebugView(&entry);
    // The window is created even though the quilt cannot be loaded; what stays unchanged is its
    // hidden state and its lack of a source.
    ASSERT_EQ(made_count(), 1u);
    // Starts as true so that a query which wrote nothing would fail the check.
    bool showing = true;
    made[0]->get_showing(showing);
    EXPECT_FALSE(showing);
    EXPECT_TRUE(active_path(*made[0]).empty());
}

TEST_F(TrayModelTest, TogglesFlipTheWindowAndIgnoreAVanishedDisplay)
{
    BaseTray tray({}, service);
    auto entry = action(tray, 2);
    BaseTray::Toggle(&entry);
    ASSERT_EQ(made_count(), 1u);
    bool showing = false;
    made[0]->get_showing(showing);
    EXPECT_TRUE(showing);
    BaseTray::Toggle(&entry);
    made[0]->get_showing(showing);
    EXPECT_FALSE(showing);

    // A display gone since the menu was built: no window, nothing happens.
    auto gone = action(tray, 7);
    // Index 7 lies past the three displays, so its rectangle query is refused. The window count
    // stays at the 1 made for display 2.
    BaseTray::Toggle(&gone);
    BaseTray::ToggleDebugView(&gone);
    EXPECT_EQ(made_count(), 1u);
    // Callbacks without an entry or a context do nothing.
    BaseTray::Toggle(nullptr);
    // Its context is left unset, so a handler has no tray to act on and must return before using
    // one.
    tray_menu orphan;
    BaseTray::ToggleDebugView(&orphan);
    BaseTray::Exit(&orphan);
    EXPECT_EQ(made_count(), 1u);
}

} // namespace
