// The rules of the library's C functions: version, handles, unknown handles, null outputs,
// calibration, input callbacks and threads. Offscreen windows need SDL video: X11 suites.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SavedImages.h"
#include "TempDir.h"
#include "kavrin_inproc.h"

namespace {

TEST(InprocVersion, NullPointersAndLengths)
{
    // The 7s and the '#' fill are marks: a refused call must leave them, and the real version
    // 2.4.4 differs from them.
    unsigned long major = 7, minor = 7, build = 7;
    wchar_t text[64];
    std::fill(std::begin(text), std::end(text), L'#');
    EXPECT_FALSE(kavrin_version(nullptr, &minor, &build, text, 64));
    EXPECT_FALSE(kavrin_version(&major, nullptr, &build, text, 64));
    EXPECT_FALSE(kavrin_version(&major, &minor, nullptr, text, 64));
    EXPECT_FALSE(kavrin_version(&major, &minor, &build, nullptr, 64));
    // Length 0 is refused because not even the terminator would fit.
    EXPECT_FALSE(kavrin_version(&major, &minor, &build, text, 0));
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(text[0], L'#') << "nothing written on false";

    ASSERT_TRUE(kavrin_version(&major, &minor, &build, text, 64));
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 4u);
    EXPECT_EQ(build, 4u);
    const std::wstring full = text;
    ASSERT_GE(full.size(), 2u);
    EXPECT_EQ(full[0], L' ');

    std::fill(std::begin(text), std::end(text), L'#');
    // With room for one character the call still succeeds and writes the terminator alone.
    ASSERT_TRUE(kavrin_version(&major, &minor, &build, text, 1));
    EXPECT_EQ(text[0], L'\0');
    EXPECT_EQ(text[1], L'#');

    std::fill(std::begin(text), std::end(text), L'#');
    // Length 3 gives two characters and a terminator at index 2, so index 3 must keep its mark.
    ASSERT_TRUE(kavrin_version(&major, &minor, &build, text, 3));
    EXPECT_EQ(std::wstring(text), full.substr(0, 2)) << "cut to length - 1 and terminated";
    EXPECT_EQ(text[3], L'#') << "never past the length";
}

TEST(InprocLifecycle, UninitialiseBeforeInitialiseReturns)
{
    // The call runs on another thread so that one that never returns is noted as a failure after
    // ten seconds.
    auto done = std::async(std::launch::async, [] { return uninitialize_kavrin(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The start value of 5 shows that a refused creation sets the handle to 0 rather than leaving
    // the caller an old number.
    unsigned long handle = 5;
    EXPECT_FALSE(instance_offscreen_window(&handle, 64, 64, 0, true)) << "the core was never started";
    EXPECT_FALSE(instance_window_gl(&handle, true, -1));
    EXPECT_EQ(handle, 0u);
}

// A host with SDL's joysticks of its own: the library's start and end change none of its SDL
// settings, so its joystick's button events keep coming, and its signal handling stays.
TEST(X11InprocHost, TheHostsJoystickEventsHintsAndSignalHandlersAreAsItSetThem)
{
    ASSERT_TRUE(SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "1"));
    ASSERT_TRUE(SDL_SetHint(SDL_HINT_AUTO_UPDATE_SENSORS, "1"));
    // With the hint cleared, hints() reports it as "unset", so a value put there by the library
    // would be seen.
    SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    // The virtual joystick has no axes, one button and no hats, so the test needs no hardware and
    // button 0 is the only one to press.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0, 1, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
    // Presses and releases the button: the button events the host's pump then queues.
    const auto button_events = [joystick] {
        // Pumping before the flush brings in whatever is still pending, so the count afterwards
        // covers this press and release alone.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // SDL reads a virtual button's state when it pumps and queues an event only for a change.
        // Setting both states before one pump would end where it began and queue nothing.
        for (const Uint8 state : {SDL_PRESSED, SDL_RELEASED}) {
            SDL_JoystickSetVirtualButton(joystick, 0, state);
            SDL_PumpEvents();
        }
        SDL_Event events[16];
        return SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_JOYBUTTONDOWN, SDL_JOYBUTTONUP);
    };
    const auto sigint_handler = [] {
        struct sigaction now {};
        // A null new action makes sigaction only report the current handler.
        sigaction(SIGINT, nullptr, &now);
        return reinterpret_cast<void*>(now.sa_handler);
    };
    const auto hints = [] {
        // SDL_GetHint returns null for a hint without a value, which must not reach std::string.
        const char* signals = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
        return std::string(SDL_GetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS)) + "," +
               SDL_GetHint(SDL_HINT_AUTO_UPDATE_SENSORS) + "," + (signals ? signals : "unset");
    };
    // The handler and the count of 2 are taken before the library starts, so a later difference
    // comes from its start or end.
    const void* handler = sigint_handler();
    EXPECT_EQ(button_events(), 2);

    ASSERT_TRUE(initialize_kavrin());
    EXPECT_EQ(button_events(), 2) << "after initialize_kavrin";
    EXPECT_EQ(hints(), "1,1,unset");
    EXPECT_EQ(sigint_handler(), handler);
    EXPECT_TRUE(uninitialize_kavrin());
    // The host still holds the joystick subsystem, so the library's end may give up its own use of
    // SDL but not shut that down.
    EXPECT_EQ(button_events(), 2) << "after uninitialize_kavrin";
    EXPECT_EQ(hints(), "1,1,unset");
    EXPECT_EQ(sigint_handler(), handler);

    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

TEST(InprocLifecycle, PollKeyboardStateIsFalse)
{
    EXPECT_FALSE(poll_keyboard_state());
}

// Every per-window function called with one handle; true when it succeeded.
std::vector<std::pair<const char*, std::function<bool(unsigned long)>>> every_window_function()
{
    // The returned functions run after this one has ended, so the storage they write to is static.
    // The 16 bytes of pixels are enough for the 2 x 2 picture at 4 bytes a pixel passed below.
    static float f;
    static int i;
    static unsigned long ul;
    static wchar_t text[64];
    static SubpixelCell cell;
    static void* texture;
    static unsigned char pixels[16];
    static char path[] = "/tmp/kavrin-never-written.png";
    // The plus turns each lambda into a plain function pointer, as the C interface takes. Each
    // register and unregister pair is given the same pointer.
    const auto key = +[](int, int, unsigned long) {};
    const auto wheel = +[](int, unsigned long) {};
    // The arguments besides the handle are filled in and not null where a pointer is needed, so
    // that the handle is what gets refused. A new per-window function is covered by the
    // unknown-handle test only once it has an entry here.
    return {
        {"quiltify_rgbd", [](unsigned long h) { return quiltify_rgbd(h, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, L"a.png", L"b.png"); }},
        {"window_dimensions", [](unsigned long h) { return window_dimensions(h, &ul, &ul); }},
        {"lock_rendering", [](unsigned long h) { return lock_rendering(h); }},
        {"unlock_rendering", [](unsigned long h) { return unlock_rendering(h); }},
        {"max_texture_size", [](unsigned long h) { return max_texture_size(h, &ul); }},
        {"set_interop_quilt_texture_gl", [](unsigned long h) { return set_interop_quilt_texture_gl(h, 1, 6408, 4, 4, 2, 2, 1, 0); }},
        {"register_keydown_callback", [key](unsigned long h) { return register_keydown_callback(h, key); }},
        {"unregister_keydown_callback", [key](unsigned long h) { return unregister_keydown_callback(h, key); }},
        {"register_keyup_callback", [key](unsigned long h) { return register_keyup_callback(h, key); }},
        {"unregister_keyup_callback", [key](unsigned long h) { return unregister_keyup_callback(h, key); }},
        {"register_mouse_l_buttondown_callback", [key](unsigned long h) { return register_mouse_l_buttondown_callback(h, key); }},
        {"unregister_mouse_l_buttondown_callback", [key](unsigned long h) { return unregister_mouse_l_buttondown_callback(h, key); }},
        {"register_mouse_r_buttondown_callback", [key](unsigned long h) { return register_mouse_r_buttondown_callback(h, key); }},
        {"unregister_mouse_r_buttondown_callback", [key](unsigned long h) { return unregister_mouse_r_buttondown_callback(h, key); }},
        {"register_mouse_l_buttonup_callback", [key](unsigned long h) { return register_mouse_l_buttonup_callback(h, key); }},
        {"unregister_mouse_l_buttonup_callback", [key](unsigned long h) { return unregister_mouse_l_buttonup_callback(h, key); }},
        {"register_mouse_r_buttonup_callback", [key](unsigned long h) { return register_mouse_r_buttonup_callback(h, key); }},
        {"unregister_mouse_r_buttonup_callback", [key](unsigned long h) { return unregister_mouse_r_buttonup_callback(h, key); }},
        {"register_mouse_m_buttonup_callback", [key](unsigned long h) { return register_mouse_m_buttonup_callback(h, key); }},
        {"unregister_mouse_m_buttonup_callback", [key](unsigned long h) { return unregister_mouse_m_buttonup_callback(h, key); }},
        {"register_mouse_m_buttondown_callback", [key](unsigned long h) { return register_mouse_m_buttondown_callback(h, key); }},
        {"unregister_mouse_m_buttondown_callback", [key](unsigned long h) { return unregister_mouse_m_buttondown_callback(h, key); }},
        {"register_mousemove_callback", [key](unsigned long h) { return register_mousemove_callback(h, key); }},
        {"unregister_mousemove_callback", [key](unsigned long h) { return unregister_mousemove_callback(h, key); }},
        {"register_mousewheel_callback", [wheel](unsigned long h) { return register_mousewheel_callback(h, wheel); }},
        {"unregister_mousewheel_callback", [wheel](unsigned long h) { return unregister_mousewheel_callback(h, wheel); }},
        {"show_window", [](unsigned long h) { return show_window(h, true); }},
        {"draw_interop_quilt_texture_gl", [](unsigned long h) { return draw_interop_quilt_texture_gl(h, 1, 6408, 4, 4, 2, 2, 1, 0); }},
        {"save_texture_to_file_gl", [](unsigned long h) { return save_texture_to_file_gl(h, path, 1, 6408, 4, 4); }},
        {"save_image_to_file", [](unsigned long h) { return save_image_to_file(h, path, pixels, 6408, 2, 2); }},
        {"copy_metal_texture", [](unsigned long h) { return copy_metal_texture(h, &cell, &cell); }},
        {"create_metal_texture_with_iosurface", [](unsigned long h) { return create_metal_texture_with_iosurface(h, &cell, &texture); }},
        {"release_metal_texture", [](unsigned long h) { return release_metal_texture(h, &cell); }},
        {"save_metal_texture_to_file", [](unsigned long h) { return save_metal_texture_to_file(h, path, &cell, 6408, 4, 4); }},
        {"draw_interop_quilt_texture_metal", [](unsigned long h) { return draw_interop_quilt_texture_metal(h, &cell, 2, 2, 1, 0); }},
        {"get_calibration", [](unsigned long h) { return get_calibration(h, &f, &f, &f, &i, &i, &f, &f, &i, &i, nullptr); }},
        {"set_calibration", [](unsigned long h) { return set_calibration(h, 0, 50, -7, 100, 100, 300, 0, 0, 1, &cell); }},
        {"get_device_name", [](unsigned long h) { return get_device_name(h, &i, text); }},
        {"get_device_serial", [](unsigned long h) { return get_device_serial(h, &i, text); }},
        {"get_default_quilt_settings", [](unsigned long h) { return get_default_quilt_settings(h, &f, &i, &i, &i, &i); }},
    };
}

// Each test runs between a start and an end of the library, and handles restart at 1 with each
// start, so tests can expect fixed handle numbers. A test that ends the library itself must start
// it again before TearDown.
class X11InprocRules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initialize_kavrin()); }
    void TearDown() override { EXPECT_TRUE(uninitialize_kavrin()); }

    unsigned long offscreen(unsigned long width = 64, unsigned long height = 48, bool client_driven = true)
    {
        // A gtest ASSERT can't be used in a function that returns a value, so a failed creation is
        // recorded and the test goes on with whatever handle was written.
        unsigned long handle = 0;
        EXPECT_TRUE(instance_offscreen_window(&handle, width, height, 12345, client_driven));
        return handle;
    }
};

TEST_F(X11InprocRules, HandlesCountFromOneAndRestartAfterUninitialise)
{
    EXPECT_EQ(offscreen(), 1u);
    EXPECT_EQ(offscreen(), 2u);
    unsigned long width = 9, height = 9;
    ASSERT_TRUE(window_dimensions(2, &width, &height));
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(height, 48u);

    // Ending the library drops its windows, so handle 1 is refused although it was valid a moment
    // ago, and the sizes are set to 0 rather than kept at 64 x 48.
    ASSERT_TRUE(uninitialize_kavrin());
    EXPECT_FALSE(window_dimensions(1, &width, &height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    EXPECT_FALSE(window_dimensions(2, &width, &height));

    ASSERT_TRUE(initialize_kavrin());
    ASSERT_TRUE(initialize_kavrin()) << "a second start changes nothing";
    // The numbers are given out anew after a restart, so a handle kept from before could name a
    // different window. Getting 1 here also shows that the doubled start used up no handle.
    EXPECT_EQ(offscreen(), 1u);
    EXPECT_FALSE(window_dimensions(2, &width, &height)) << "the old second handle is gone";
}

TEST_F(X11InprocRules, EveryWindowFunctionRefusesHandleZeroAndUnknownHandles)
{
    // One window is open, so 2 is the next handle not yet given out. The refusals thus come from
    // looking up the handle and not from having no windows.
    ASSERT_EQ(offscreen(), 1u);
    for (const auto& [name, call] : every_window_function()) {
        EXPECT_FALSE(call(0)) << name << " with handle 0";
        EXPECT_FALSE(call(2)) << name << " with a handle never given out";
    }
    unsigned long width = 5, height = 5;
    EXPECT_FALSE(window_dimensions(0, &width, &height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
}

TEST_F(X11InprocRules, NullOutputsAreRefusedWithNothingWritten)
{
    const unsigned long h = offscreen();
    // The value 3 is neither a size of this window nor the 0 written for an unknown handle, so
    // either kind of write would be noticed.
    unsigned long value = 3;
    float f = 3;
    int i = 3;
    EXPECT_FALSE(window_dimensions(h, nullptr, &value));
    EXPECT_FALSE(window_dimensions(h, &value, nullptr));
    EXPECT_EQ(value, 3u);
    EXPECT_FALSE(max_texture_size(h, nullptr));
    // The pointer for the number of cells is required even when no cells are asked for. The cell
    // array itself may be null, as the round trip below uses.
    EXPECT_FALSE(get_calibration(h, &f, &f, &f, &i, &i, &f, &f, &i, nullptr, nullptr));
    EXPECT_FALSE(get_calibration(h, nullptr, &f, &f, &i, &i, &f, &f, &i, &i, nullptr));
    EXPECT_FALSE(set_calibration(h, 0, 50, -7, 100, 100, 300, 0, 0, 2, nullptr)) << "cells promised, none given";
    // The length pointer is the one that must be given. A null text with a valid length is a way
    // to ask for the size.
    EXPECT_FALSE(get_device_name(h, nullptr, nullptr));
    EXPECT_FALSE(get_device_serial(h, nullptr, nullptr));
    EXPECT_FALSE(get_default_quilt_settings(h, &f, &i, nullptr, &i, &i));
    EXPECT_FALSE(save_image_to_file(h, nullptr, &value, 6408, 1, 1));
    EXPECT_FALSE(instance_offscreen_window(nullptr, 1, 1, 0, true));
    EXPECT_FALSE(instance_window_gl(nullptr, true, -1));
    // Unlike the other two creation calls, which set the handle to 0 when the library isn't
    // started, this refusal must leave it at 77.
    unsigned long untouched = 77;
    EXPECT_FALSE(instance_window_metal(nullptr, &untouched, true, 0));
    EXPECT_EQ(untouched, 77u) << "the shared-surface form leaves the handle alone";
}

TEST_F(X11InprocRules, QuiltifyArgumentChecksComeFirst)
{
    const unsigned long h = offscreen();
    // A handle of 0 stands for the test's own window. Each call below spoils one argument:
    // columns, views, aspect, input path or output path.
    const auto call = [h](unsigned long columns, unsigned long views, float aspect, const wchar_t* in,
                          const wchar_t* out, unsigned long handle) {
        return quiltify_rgbd(handle ? handle : h, columns, 4, views, aspect, 1, 1, 14, 0, 0, 0, 0, 0, 1, 1, 0, in, out);
    };
    EXPECT_FALSE(call(0, 16, 1, L"in.png", L"out.png", 0));
    EXPECT_FALSE(call(4, 0, 1, L"in.png", L"out.png", 0));
    EXPECT_FALSE(call(4, 16, 0.0f, L"in.png", L"out.png", 0));
    EXPECT_FALSE(call(4, 16, 1, nullptr, L"out.png", 0));
    EXPECT_FALSE(call(4, 16, 1, L"in.png", nullptr, 0));
}

TEST_F(X11InprocRules, OffscreenWindowReportsAnotherMakersDevice)
{
    const unsigned long h = offscreen();
    int length = -1;
    // Text is fetched in two steps: a call with a null buffer gives the length, then a second call
    // fills a buffer of at least that size.
    ASSERT_TRUE(get_device_name(h, &length, nullptr));
    const std::wstring expected = L"Third-Party Non-Veyra";
    ASSERT_EQ(length, static_cast<int>(expected.size()));
    // One extra character holds a mark that must survive, since the library writes exactly the
    // length and adds no terminator. A caller must terminate the text itself.
    std::wstring buffer(expected.size() + 1, L'#');
    int again = 0;
    ASSERT_TRUE(get_device_name(h, &again, buffer.data()));
    EXPECT_EQ(buffer.substr(0, expected.size()), expected);
    EXPECT_EQ(buffer.back(), L'#') << "no terminator";
    // The length still holds the name's size from before, so the 0 shows that an empty serial is
    // written out as such.
    ASSERT_TRUE(get_device_serial(h, &length, nullptr));
    EXPECT_EQ(length, 0);
    // The 9s show that the call succeeds and writes zeros for such a device, so a caller must
    // check the values before dividing by them.
    float aspect = 9;
    int qx = 9, qy = 9, tx = 9, ty = 9;
    ASSERT_TRUE(get_default_quilt_settings(h, &aspect, &qx, &qy, &tx, &ty));
    EXPECT_EQ(aspect, 0.0f);
    EXPECT_EQ(qx + qy + tx + ty, 0);

    unsigned long zero = 0;
    EXPECT_TRUE(instance_offscreen_window(&zero, 0, 0, 0, true)) << "0 x 0 is accepted";
    EXPECT_EQ(zero, 2u);
}

TEST_F(X11InprocRules, CalibrationRoundTripWithTwoCells)
{
    const unsigned long h = offscreen(640, 480);
    // The first cell's offsets are fractions of the screen, -540 and -1190.4 in pixels. The second
    // cell has six different values, so swapped or dropped fields can't go unseen.
    SubpixelCell in[2] = {{-0.25f * 2160, -0.31f * 3840, 1.5f, 2.5f, 3.5f, 0.0f}, {4.0f, -5.0f, 6.0f, -7.0f, 8.0f, 9.0f}};
    ASSERT_TRUE(set_calibration(h, 0.25f, 44.72f, -7.45f, 2160, 3840, 283.0f, 0.0f, 4, 2, in));
    float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 9;
    int w = 0, ht = 0, mode = 0, count = 0;
    // Null for the cells asks for the count alone, together with the other values.
    ASSERT_TRUE(get_calibration(h, &center, &pitch, &slope, &w, &ht, &dpi, &flip, &mode, &count, nullptr));
    EXPECT_NEAR(center, 0.25f, 1e-4);
    EXPECT_NEAR(pitch, 44.72f, 1e-4);
    EXPECT_NEAR(slope, -7.45f, 1e-4);
    EXPECT_EQ(w, 2160);
    EXPECT_EQ(ht, 3840);
    EXPECT_NEAR(dpi, 283.0f, 1e-4);
    EXPECT_EQ(flip, 0.0f);
    EXPECT_EQ(mode, 4);
    ASSERT_EQ(count, 2);
    // The third cell is a guard: two are expected, and its 123 must still be there after the call.
    SubpixelCell out[3];
    out[2].ROffsetX = 123;
    // The count comes from the first call; the array is sized from it (no capacity is passed).
    int no_capacity = 0;
    ASSERT_TRUE(get_calibration(h, &center, &pitch, &slope, &w, &ht, &dpi, &flip, &mode, &no_capacity, out));
    EXPECT_EQ(no_capacity, 2);
    for (int c = 0; c < 2; ++c) {
        // The cell is read as six floats in a row starting at ROffsetX, which depends on the
        // struct holding just those fields in that order.
        const float* a = &in[c].ROffsetX;
        const float* b = &out[c].ROffsetX;
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(b[k], a[k], 1e-4) << "cell " << c << " value " << k;
    }
    EXPECT_EQ(out[2].ROffsetX, 123.0f);
}

// What the library logged so far (the log files under XDG_STATE_HOME), for failure messages.
std::string state_log()
{
    std::string all;
    std::error_code error;
    const char* state = std::getenv("XDG_STATE_HOME");
    // The error_code forms turn a missing folder into an end of the loop instead of an exception,
    // so a failure message can still be built, with empty text if need be.
    for (auto it = std::filesystem::recursive_directory_iterator(state ? state : "/nonexistent", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            all += testsupport::read_file(it->path());
    return all;
}

TEST_F(X11InprocRules, QuiltifyTurnsAColourAndDepthStillIntoAQuiltOfTheWindowsSize)
{
    // The window is square while the source is 256 x 128, so a quilt that took its size from the
    // source would be found out.
    const unsigned long h = offscreen(512, 512, true);
    const testsupport::TempDir dir;
    const std::string source = dir.str() + "/still_rgbd.png";
    ASSERT_TRUE(inproctest::write_rgbd_png(source, 256, 128));
    // The path is widened one character at a time, which is right for ASCII paths only.
    const std::wstring in(source.begin(), source.end());
    const auto quiltify = [&](unsigned long handle, const std::string& out) {
        const std::wstring target(out.begin(), out.end());
        return quiltify_rgbd(handle, 4, 4, 16, 0.75f, 1.0f, 2.0f, 14.0f, 0, 0, 0, 0, 1, 1.0f, 0.0f, 0.0f, in.c_str(),
                             target.c_str());
    };
    const std::string out = dir.str() + "/quilt.png";
    ASSERT_TRUE(quiltify(h, out)) << state_log();
    unsigned width = 0, height = 0;
    ASSERT_TRUE(inproctest::image_size(out, width, height));
    EXPECT_EQ(width, 512u) << "the window's size is the quilt's";
    EXPECT_EQ(height, 512u);
    EXPECT_FALSE(quiltify(h, dir.str() + "/no/such/folder/quilt.png")) << "an unwritable path";
    const std::wstring missing = L"/no/such/still.png";
    EXPECT_FALSE(quiltify_rgbd(h, 4, 4, 16, 0.75f, 1, 2, 14, 0, 0, 0, 0, 1, 1, 0, 0, missing.c_str(), L"/tmp/x.png"));
    // This window is not driven by the client. The call must be refused before anything is
    // written, which is why the file is looked for afterwards.
    const unsigned long threaded = offscreen(512, 512, false);
    EXPECT_FALSE(quiltify(threaded, dir.str() + "/threaded.png")) << "a render thread's window";
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/threaded.png"));
}

struct Heard {
    int a = 0, b = 0;
    unsigned long handle = 0;
    int calls = 0;
};
// The C callbacks carry no user pointer, so what they heard goes into globals. Nothing resets
// these between tests, and the counts go on growing within one process.
Heard key_heard, mouse_heard, wheel_heard;
void on_key(int a, int b, unsigned long handle) { key_heard = {a, b, handle, key_heard.calls + 1}; }
void on_mouse(int a, int b, unsigned long handle) { mouse_heard = {a, b, handle, mouse_heard.calls + 1}; }
void on_wheel(int delta, unsigned long handle) { wheel_heard = {delta, 0, handle, wheel_heard.calls + 1}; }

// The SDL window the library made last (the highest window id in use).
uint32_t newest_sdl_window()
{
    // No SDL window has the id 0, so 0 means none was found. Ids rise as windows are made, so the
    // last hit of the scan is the newest, provided it is below 256.
    uint32_t newest = 0;
    for (uint32_t id = 1; id < 256; ++id)
        if (SDL_GetWindowFromID(id))
            newest = id;
    return newest;
}

TEST_F(X11InprocRules, CallbacksHearTheirWindowsInputWithTheHandle)
{
    // The first window is there so that the second has handle 2. A callback given the wrong
    // window's handle would then be noticed.
    offscreen();
    const unsigned long h = offscreen();
    ASSERT_EQ(h, 2u);
    const uint32_t window_id = newest_sdl_window();
    ASSERT_NE(window_id, 0u);

    // The same function may be registered more than once, and each removal takes away one
    // registration, so one is left to be called.
    ASSERT_TRUE(register_keydown_callback(h, on_key));
    ASSERT_TRUE(register_keydown_callback(h, on_key));
    ASSERT_TRUE(unregister_keydown_callback(h, on_key));
    EXPECT_FALSE(unregister_keyup_callback(h, on_key)) << "never registered";
    EXPECT_FALSE(register_keyup_callback(h, nullptr));
    ASSERT_TRUE(register_mouse_l_buttondown_callback(h, on_mouse));
    ASSERT_TRUE(register_mousewheel_callback(h, on_wheel));

    // The events are pushed with SDL's window id, and the library has to translate that into its
    // own handle for the callback.
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = window_id;
    key.key.keysym.sym = SDLK_SPACE;
    ASSERT_EQ(SDL_PushEvent(&key), 1);
    SDL_Event button{};
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.windowID = window_id;
    button.button.button = SDL_BUTTON_LEFT;
    button.button.x = 12;
    button.button.y = 34;
    ASSERT_EQ(SDL_PushEvent(&button), 1);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = window_id;
    wheel.wheel.y = -3;
    ASSERT_EQ(SDL_PushEvent(&wheel), 1);

    // Any window function on the main thread hands the input over first.
    unsigned long w = 0, ht = 0;
    // The call names window 1 while the events belong to window 2, so input is handed over for all
    // windows and not just the one asked about.
    ASSERT_TRUE(window_dimensions(1, &w, &ht));
    // An absolute count of 1 holds only while no earlier test in the same process has made on_key
    // run. Tests that come later compare with a count taken beforehand.
    EXPECT_EQ(key_heard.calls, 1) << "registered twice, removed once: called once";
    EXPECT_EQ(key_heard.a, static_cast<int>(SDLK_SPACE));
    EXPECT_EQ(key_heard.handle, h);
    EXPECT_EQ(mouse_heard.calls, 1);
    EXPECT_EQ(mouse_heard.a, 12);
    EXPECT_EQ(mouse_heard.b, 34);
    EXPECT_EQ(mouse_heard.handle, h);
    EXPECT_EQ(wheel_heard.calls, 1);
    EXPECT_EQ(wheel_heard.a, -3);
    EXPECT_EQ(wheel_heard.handle, h);
}

// The pushed event's type and window, as found again on the queue.
std::pair<uint32_t, uint32_t> type_and_window(const SDL_Event& e)
{
    // SDL_Event is a union, and the window id has its place in the member that fits the type.
    // Types not listed, such as a user event, give 0.
    switch (e.type) {
    case SDL_KEYDOWN: return {e.type, e.key.windowID};
    case SDL_TEXTINPUT: return {e.type, e.text.windowID};
    case SDL_MOUSEMOTION: return {e.type, e.motion.windowID};
    case SDL_MOUSEBUTTONDOWN: return {e.type, e.button.windowID};
    case SDL_MOUSEWHEEL: return {e.type, e.wheel.windowID};
    default: return {e.type, 0};
    }
}

TEST_F(X11InprocRules, ClientsOwnSdlEventsStayQueuedThroughAnExport)
{
    const unsigned long h = offscreen();
    // This has to come before the client's window is made, since that one would then be the
    // newest.
    const uint32_t library_id = newest_sdl_window();
    ASSERT_NE(library_id, 0u);
    SDL_Window* client = SDL_CreateWindow("client", 0, 0, 32, 32, SDL_WINDOW_HIDDEN);
    ASSERT_NE(client, nullptr) << SDL_GetError();
    const uint32_t client_id = SDL_GetWindowID(client);
    ASSERT_TRUE(register_keydown_callback(h, on_key));
    // Making the windows queues events of its own. They are pumped in and thrown away so that they
    // don't mix with those pushed below.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    std::vector<SDL_Event> clients(6, SDL_Event{});
    clients[0].type = SDL_KEYDOWN;
    clients[0].key.windowID = client_id;
    clients[0].key.keysym.sym = SDLK_a;
    clients[1].type = SDL_TEXTINPUT;
    clients[1].text.windowID = client_id;
    clients[2].type = SDL_MOUSEMOTION;
    clients[2].motion.windowID = client_id;
    clients[3].type = SDL_MOUSEBUTTONDOWN;
    clients[3].button.windowID = client_id;
    clients[3].button.button = SDL_BUTTON_LEFT;
    clients[4].type = SDL_MOUSEWHEEL;
    clients[4].wheel.windowID = 0; // a wheel over no window
    clients[5].type = SDL_USEREVENT;
    SDL_Event library_key{};
    library_key.type = SDL_KEYDOWN;
    library_key.key.windowID = library_id;
    library_key.key.keysym.sym = SDLK_SPACE;
    // The library's key goes in behind the client's first event and ahead of the rest, so it must
    // be picked out of the middle with its neighbours left in order.
    ASSERT_EQ(SDL_PushEvent(&clients[0]), 1);
    ASSERT_EQ(SDL_PushEvent(&library_key), 1);
    for (size_t i = 1; i < clients.size(); ++i)
        ASSERT_EQ(SDL_PushEvent(&clients[i]), 1);

    // The counter may already stand above 0 from an earlier test, so only the increase is checked.
    const int heard_before = key_heard.calls;
    unsigned long w = 0, ht = 0;
    ASSERT_TRUE(window_dimensions(h, &w, &ht));
    EXPECT_EQ(key_heard.calls, heard_before + 1) << "the library's own key reached its callback";

    SDL_Event queued[64];
    // SDL_GETEVENT takes the events off the queue without pumping, so this is just what the export
    // left there.
    const int count = SDL_PeepEvents(queued, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    std::vector<std::pair<uint32_t, uint32_t>> left;
    for (int i = 0; i < count; ++i)
        left.push_back(type_and_window(queued[i]));
    // The index moves on only when the expected event is met. With the six client events left in
    // order it reaches 6, however many window events lie between them, and a lost one stops it at
    // its own index.
    size_t next = 0; // the client's events, in the order pushed; others may come between
    for (const auto& seen : left)
        if (next < clients.size() && seen == type_and_window(clients[next]))
            ++next;
    EXPECT_EQ(next, clients.size()) << "client event " << next << " was taken off the queue";
    // The client's first event is a key press too, so only the window id in the pair tells the two
    // apart.
    EXPECT_EQ(std::count(left.begin(), left.end(), type_and_window(library_key)), 0)
        << "the library's own key stayed queued";
    SDL_DestroyWindow(client);
}

TEST_F(X11InprocRules, CreationAndShowingFromAnotherThreadAnswerFalseAtOnce)
{
    const unsigned long h = offscreen();
    // The test's thread started the library and therefore counts as the main one. It does nothing
    // but wait here, so a call that handed its work over to it would run into the timeout.
    auto other = std::async(std::launch::async, [h] {
        unsigned long handle = 0;
        const bool offscreen_made = instance_offscreen_window(&handle, 8, 8, 0, true);
        const bool gl_made = instance_window_gl(&handle, true, -1);
        int device = 0;
        const bool metal_made = instance_window_metal(&device, &handle, true, 0);
        const bool shown = show_window(h, true);
        unsigned long w = 0, ht = 0;
        const bool other_exports = window_dimensions(h, &w, &ht);
        return std::vector<bool>{offscreen_made, gl_made, metal_made, shown, other_exports};
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "it waited for the main thread";
    // The results stand in call order: the three creations and show_window are refused, while
    // window_dimensions still answers from another thread.
    EXPECT_EQ(other.get(), (std::vector<bool>{false, false, false, false, true}));
}

} // namespace
