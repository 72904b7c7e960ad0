// Windows that share the client's OpenGL context, on a private Xvfb whose output shows the
// maker's EDID, with the display's calibration on a temporary drive. The client's own EGL
// context on the X display hands its texture to the library; the screen is read back from the
// X server.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EglClient.h"
#include "Eventually.h"
#include "FreePort.h"
#include "MakerDisplay.h"
#include "SavedImages.h"
#include "kavrin_inproc.h"
#include "kavrin_surface.h"

namespace {

using namespace inproctest;

constexpr float kAspect = float(kScreenW) / kScreenH; // views fill the screen: no bars

// The share of the screen's pixels, read from the X server, within 2 of `rgb` in every channel.
// The interleaver dims the subpixels near view edges, so a solid quilt covers about half;
// a texture the window could not sample shows none.
double share_showing(Display* x, std::array<int, 3> rgb)
{
    XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long matching = 0;
    for (int py = 0; py < kScreenH; ++py)
        for (int px = 0; px < kScreenW; ++px) {
            const unsigned long value = XGetPixel(image, px, py);
            const int got[3] = {int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
            bool same = true;
            for (int c = 0; c < 3; ++c)
                same = same && std::abs(got[c] - rgb[static_cast<size_t>(c)]) <= 2;
            matching += same;
        }
    XDestroyImage(image);
    return double(matching) / (kScreenW * kScreenH);
}

std::string log_text(const std::filesystem::path& state_home)
{
    std::string all;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(state_home, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            all += testsupport::read_file(it->path());
    return all;
}

using testsupport::free_port;

// The errno of a connection to 127.0.0.1:port; 0 when something accepted it.
int connect_error(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

class X11InprocInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(maker.problem(), "");
        env.set("DISPLAY", maker.server.display());
        env.set("KAVRIN_DRIVE_ROOTS", maker.drive_roots());
        // Settings that name every server's port: the library must open none of them.
        const char* config = std::getenv("XDG_CONFIG_HOME");
        ASSERT_NE(config, nullptr);
        for (auto& port : ports)
            port = free_port();
        std::filesystem::create_directories(std::string(config) + "/Veyra/Kavrin");
        std::ofstream(std::string(config) + "/Veyra/Kavrin/settings.json")
            << "{\"rest_port\": " << ports[0] << ", \"websocket_port\": " << ports[1]
            << ", \"legacy_tcp_port\": " << ports[2] << ", \"legacy_websocket_port\": " << ports[3] << "}";
        // SDL's video follows DISPLAY only when it starts.
        if (SDL_WasInit(SDL_INIT_VIDEO))
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        // The library's windows draw through the client's display connection on the render
        // thread while the test reads the screen through its own.
        XInitThreads();
        ASSERT_TRUE(client.open(maker.server.display()));
        reader = XOpenDisplay(maker.server.display().c_str());
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(initialize_kavrin());
    }
    void TearDown() override
    {
        EXPECT_TRUE(uninitialize_kavrin());
        if (reader)
            XCloseDisplay(reader);
        // SDL's connection goes before this fixture's server does: the next test's would find
        // it broken, and Xlib ends the process.
        if (SDL_WasInit(SDL_INIT_VIDEO))
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // A device of the surface layer and the display's window sharing it, for a client of shared
    // surfaces, which draws with no OpenGL context of its own; null when either is refused.
    void* surface_window(unsigned long& handle)
    {
        eglMakeCurrent(client.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        void* device = kavrin_surface_device_create();
        if (device && !instance_window_metal(device, &handle, true, -1)) {
            kavrin_surface_device_release(device);
            return nullptr;
        }
        return device;
    }

    MakerDisplay maker;
    testsupport::ScopedEnv env;
    std::array<unsigned, 4> ports{};
    EglClient client;
    Display* reader = nullptr;
};

TEST_F(X11InprocInterop, ClientDrivenWindowDrawsTheClientsTextureAndHandsItsContextBack)
{
    unsigned long handle = 0;
    ASSERT_TRUE(instance_window_gl(&handle, true, -1));
    EXPECT_EQ(handle, 1u);
    EXPECT_TRUE(client.current()) << "the client's context is current again";

    int length = 0;
    ASSERT_TRUE(get_device_serial(handle, &length, nullptr));
    std::wstring serial(static_cast<size_t>(length), L'?');
    ASSERT_TRUE(get_device_serial(handle, &length, serial.data()));
    EXPECT_EQ(serial, L"QVT-A042042");
    ASSERT_TRUE(get_device_name(handle, &length, nullptr));
    std::wstring name(static_cast<size_t>(length), L'?');
    ASSERT_TRUE(get_device_name(handle, &length, name.data()));
    EXPECT_EQ(name, L"Veyra Brisko");
    float aspect = 0;
    int qx = 0, qy = 0, tx = 0, ty = 0;
    ASSERT_TRUE(get_default_quilt_settings(handle, &aspect, &qx, &qy, &tx, &ty));
    EXPECT_GT(qx * qy * tx * ty, 0);
    float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 0;
    int w = 0, h = 0, mode = 0, count = 0;
    ASSERT_TRUE(get_calibration(handle, &center, &pitch, &slope, &w, &h, &dpi, &flip, &mode, &count, nullptr));
    EXPECT_NEAR(center, 0.25f, 1e-4) << "from the drive's visual.json";
    EXPECT_NEAR(pitch, 50.0f, 1e-4);
    unsigned long width = 0, height = 0;
    ASSERT_TRUE(window_dimensions(handle, &width, &height));
    EXPECT_EQ(width, unsigned(kScreenW));
    EXPECT_EQ(height, unsigned(kScreenH));

    // Every view the same colour: the interleaved screen shows it whatever the calibration.
    const GLuint texture = client.solid_texture(64, 64, {200, 40, 90, 255});
    ASSERT_TRUE(draw_interop_quilt_texture_gl(handle, texture, 6408, 64, 64, 4, 4, kAspect, 0));
    EXPECT_TRUE(client.current()) << "after the pass";
    ASSERT_TRUE(draw_interop_quilt_texture_gl(handle, texture, 6408, 64, 64, 4, 4, kAspect, 0));
    EXPECT_GT(share_showing(reader, {200, 40, 90}), 0.4) << "the screen shows the client's texture";

    const testsupport::TempDir out;
    const std::string saved = out.str() + "/texture.png";
    EXPECT_TRUE(save_texture_to_file_gl(handle, saved.c_str(), texture, 6408, 64, 64));
    EXPECT_TRUE(std::filesystem::exists(saved));
    const std::string refused = out.str() + "/red.png";
    EXPECT_FALSE(save_texture_to_file_gl(handle, refused.c_str(), texture, 6403 /* GL_RED */, 64, 64));
    EXPECT_FALSE(save_texture_to_file_gl(handle, (out.str() + "/bad.png").c_str(), 987654, 6408, 64, 64))
        << "a name OpenGL cannot read is no picture";
    EXPECT_FALSE(std::filesystem::exists(out.str() + "/bad.png"));
    EXPECT_TRUE(client.current());

    // In the client's process no server runs, whatever the settings say.
    for (const unsigned port : ports)
        EXPECT_EQ(connect_error(port), ECONNREFUSED) << "port " << port;
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(log_text(state).find("Using ENDPOINT"), std::string::npos);
}

TEST_F(X11InprocInterop, DisplayThatStopsBeingTheMakersWhileTheClientIdlesLeavesTeardownFree)
{
    unsigned long handle = 0;
    ASSERT_TRUE(instance_window_gl(&handle, true, -1));
    ASSERT_TRUE(maker.server.set_output_edid(edidtest::EdidBuilder().name("DELL U2720Q").bytes()));
    // The client idles (no export runs the main thread's work, which the poller's hide of the
    // window waits for) while the poller, once a second, finds the display another maker's.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    std::promise<void> returned;
    std::thread watchdog([finished = returned.get_future()] {
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "uninitialize_kavrin hangs\n");
            std::abort();
        }
    });
    EXPECT_TRUE(uninitialize_kavrin());
    returned.set_value();
    watchdog.join();
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(log_text(state).find("did not end within 2 s"), std::string::npos) << "the poller ended, not abandoned";

    // The window parked when its display left went with that teardown: a new start neither
    // hands it out nor waits for it.
    ASSERT_TRUE(initialize_kavrin());
    // The teardown's renderers made their own contexts current: the client takes its own back.
    ASSERT_TRUE(eglMakeCurrent(client.display, client.surface, client.surface, client.context));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(instance_window_gl(&handle, false, -1)) << "no display of the maker's is left";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "refused at once";

    // Asked for a window the render thread draws, the display's own is made anew: the parked
    // one was client-driven and would show nothing it is set.
    ASSERT_TRUE(maker.server.set_output_edid(maker_edid()));
    EXPECT_TRUE(testsupport::eventually([&] { return instance_window_gl(&handle, false, -1); },
                                        std::chrono::seconds(15)))
        << "the display is the maker's again once the poller saw it";
    const GLuint texture = client.solid_texture(64, 64, {60, 200, 120, 255});
    ASSERT_TRUE(set_interop_quilt_texture_gl(handle, texture, 6408, 64, 64, 4, 4, kAspect, 0));
    EXPECT_TRUE(testsupport::eventually([&] { return share_showing(reader, {60, 200, 120}) > 0.4; },
                                        std::chrono::seconds(30)))
        << "a live window of its own";
    EXPECT_EQ(log_text(state).find("no destructor list"), std::string::npos) << "every GPU release ran";
}

TEST_F(X11InprocInterop, ThreadedWindowShowsTheSetTextureAndRefusesTheDraw)
{
    unsigned long handle = 0;
    ASSERT_TRUE(instance_window_gl(&handle, false, -1));
    EXPECT_TRUE(client.current());
    const GLuint texture = client.solid_texture(64, 64, {30, 180, 220, 255});
    ASSERT_TRUE(set_interop_quilt_texture_gl(handle, texture, 6408, 64, 64, 4, 4, kAspect, 0));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return share_showing(reader, {30, 180, 220}) > 0.4; },
        std::chrono::seconds(30)))
        << "the render thread shows the client's texture";
    EXPECT_FALSE(draw_interop_quilt_texture_gl(handle, texture, 6408, 64, 64, 4, 4, kAspect, 0));
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr);
    // The log is written by its own thread, a little later.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return log_text(state).find("[Error] Attempted to DrawInteropQuiltTexture with a background render thread. "
                                        "Please use SetInteropQuiltTexture instead.") != std::string::npos;
        },
        std::chrono::seconds(10)));
}

// Fills a texture of the surface layer with one colour.
bool fill(void* texture, std::array<unsigned char, 4> rgba)
{
    void* bytes = nullptr;
    size_t row = 0;
    uint32_t w = 0, h = 0, id = 0;
    int32_t format = 0;
    if (!kavrin_surface_texture_properties(texture, &w, &h, &format, &row, &id) ||
        !kavrin_surface_texture_lock(texture, &bytes, &row))
        return false;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            std::copy(rgba.begin(), rgba.end(), static_cast<unsigned char*>(bytes) + y * row + x * 4);
    return kavrin_surface_texture_unlock(texture);
}

TEST_F(X11InprocInterop, SharedSurfaceIsDrawnRedrawnCopiedAndSavedByteExact)
{
    unsigned long handle = 0;
    void* device = surface_window(handle);
    ASSERT_NE(device, nullptr);
    void* model = kavrin_surface_texture_create(device, 64, 64, KAVRIN_SURFACE_RGBA8);
    void* bgra = kavrin_surface_texture_create(device, 64, 64, KAVRIN_SURFACE_BGRA8);
    void* small = kavrin_surface_texture_create(device, 32, 32, KAVRIN_SURFACE_RGBA8);
    ASSERT_TRUE(model && bgra && small);
    EXPECT_EQ(kavrin_surface_texture_create(device, 0, 64, KAVRIN_SURFACE_RGBA8), nullptr);
    EXPECT_EQ(kavrin_surface_texture_create(device, 64, 64, 81), nullptr);

    void* refused = &handle;
    EXPECT_FALSE(create_metal_texture_with_iosurface(handle, bgra, &refused)) << "BGRA8 cannot be shared";
    void* shared = nullptr;
    ASSERT_TRUE(create_metal_texture_with_iosurface(handle, model, &shared));
    ASSERT_NE(shared, nullptr);
    uint32_t w = 0, h = 0, id = 0, model_id = 0;
    int32_t format = 0;
    size_t row = 0;
    ASSERT_TRUE(kavrin_surface_texture_properties(shared, &w, &h, &format, &row, &id));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 64u);
    EXPECT_EQ(format, KAVRIN_SURFACE_RGBA8);
    EXPECT_GE(row, 64u * 4);
    ASSERT_TRUE(kavrin_surface_texture_properties(model, &w, &h, &format, &row, &model_id));
    EXPECT_NE(id, model_id) << "a surface of its own";

    struct Step {
        const char* what;
        std::function<bool()> change;
        std::array<int, 3> shown;
    };
    const Step steps[] = {
        {"first bytes", [&] { return fill(shared, {200, 40, 90, 255}); }, {200, 40, 90}},
        {"new bytes after an unlock", [&] { return fill(shared, {30, 180, 220, 255}); }, {30, 180, 220}},
        {"copied from the model",
         [&] { return fill(model, {10, 250, 60, 255}) && copy_metal_texture(handle, model, shared); },
         {10, 250, 60}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
        EXPECT_GT(share_showing(reader, step.shown), 0.4);
    }
    // One texture on two windows, each with a context of its own: the other window's draw makes
    // and fills its own view, and the shown window still samples its view, filled again.
    unsigned long other = 0;
    ASSERT_TRUE(instance_offscreen_window(&other, 64, 64, 0, true));
    for (const std::array<unsigned char, 4> colour :
         {std::array<unsigned char, 4>{240, 200, 20, 255}, std::array<unsigned char, 4>{90, 20, 250, 255}}) {
        ASSERT_TRUE(fill(shared, colour));
        ASSERT_TRUE(draw_interop_quilt_texture_metal(other, shared, 4, 4, 1.0f, 0));
        ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
        EXPECT_GT(share_showing(reader, {colour[0], colour[1], colour[2]}), 0.4) << "after the other window's draw";
    }
    EXPECT_FALSE(copy_metal_texture(handle, small, shared)) << "sizes differ";
    EXPECT_FALSE(draw_interop_quilt_texture_metal(handle, nullptr, 4, 4, kAspect, 0));

    // Every texel its own: the saved picture is the surface's bytes.
    void* bytes = nullptr;
    ASSERT_TRUE(kavrin_surface_texture_lock(shared, &bytes, &row));
    std::vector<unsigned char> expected;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            unsigned char* p = static_cast<unsigned char*>(bytes) + y * row + x * 4;
            p[0] = static_cast<unsigned char>(x * 4);
            p[1] = static_cast<unsigned char>(y * 4);
            p[2] = static_cast<unsigned char>((x * 7 + y * 3) & 0xFF);
            p[3] = 255;
            expected.insert(expected.end(), p, p + 4);
        }
    ASSERT_TRUE(kavrin_surface_texture_unlock(shared));
    const testsupport::TempDir out;
    std::string path = out.str() + "/surface.png";
    ASSERT_TRUE(save_metal_texture_to_file(handle, path.data(), shared, 6408, 64, 64));
    const auto saved = inproctest::load_rgba(path, 64, 64);
    ASSERT_EQ(saved.size(), expected.size());
    // OpenGL reads the surface's first row first, and pictures keep their first row at the bottom.
    std::vector<unsigned char> top_down;
    for (int y = 63; y >= 0; --y)
        top_down.insert(top_down.end(), saved.begin() + y * 256, saved.begin() + (y + 1) * 256);
    EXPECT_TRUE(top_down == expected) << "byte-exact";
    std::string unsupported = out.str() + "/red.png";
    EXPECT_FALSE(save_metal_texture_to_file(handle, unsupported.data(), shared, 6403, 64, 64));

    EXPECT_TRUE(release_metal_texture(handle, shared));
    EXPECT_FALSE(release_metal_texture(handle, nullptr));
    EXPECT_FALSE(kavrin_surface_texture_lock(shared, &bytes, &row)) << "gone with its release";
    kavrin_surface_texture_release(model);
    kavrin_surface_texture_release(bgra);
    kavrin_surface_texture_release(small);
    kavrin_surface_device_release(device);
}

// The saved picture of a shared texture in one window's context, as RGBA top row first.
std::vector<unsigned char> saved_view(unsigned long handle, void* texture, uint32_t width, uint32_t height)
{
    const testsupport::TempDir out;
    std::string path = out.str() + "/view.png";
    if (!save_metal_texture_to_file(handle, path.data(), texture, 6408, width, height))
        return {};
    return inproctest::load_rgba(path, width, height);
}

size_t texels_of(const std::vector<unsigned char>& rgba, std::array<unsigned char, 4> texel)
{
    size_t count = 0;
    for (size_t i = 0; i + 4 <= rgba.size(); i += 4)
        count += std::equal(texel.begin(), texel.end(), rgba.begin() + long(i));
    return count;
}

TEST_F(X11InprocInterop, SharedSurfaceOutlivesAContextAndIsNeverReadWhileBeingWritten)
{
    unsigned long handle = 0;
    void* device = surface_window(handle);
    ASSERT_NE(device, nullptr);
    void* model = kavrin_surface_texture_create(device, 64, 64, KAVRIN_SURFACE_RGBA8);
    void* shared = nullptr;
    ASSERT_TRUE(create_metal_texture_with_iosurface(handle, model, &shared));
    ASSERT_TRUE(fill(shared, {200, 40, 90, 255}));
    ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
    ASSERT_GT(share_showing(reader, {200, 40, 90}), 0.4);

    // The window and its context go; the client's texture stays, and the next window's context
    // (often at the old one's address) makes a view of its own.
    const auto reopen = [&] {
        return uninitialize_kavrin() && initialize_kavrin() && instance_window_metal(device, &handle, true, -1);
    };
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
    EXPECT_GT(share_showing(reader, {200, 40, 90}), 0.4) << "the unchanged bytes, in the new context";
    ASSERT_TRUE(fill(shared, {30, 180, 220, 255}));
    ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
    EXPECT_GT(share_showing(reader, {30, 180, 220}), 0.4) << "the new bytes";
    EXPECT_EQ(texels_of(saved_view(handle, shared, 64, 64), {30, 180, 220, 255}), 64u * 64);

    // Bytes being written are neither uploaded into a view made meanwhile nor copied.
    void* bytes = nullptr;
    size_t row = 0;
    ASSERT_TRUE(kavrin_surface_texture_lock(shared, &bytes, &row));
    std::fill_n(static_cast<unsigned char*>(bytes), row * 32, 0x77); // half of the rows so far
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(draw_interop_quilt_texture_metal(handle, shared, 4, 4, kAspect, 0));
    const auto while_written = saved_view(handle, shared, 64, 64);
    ASSERT_FALSE(while_written.empty());
    EXPECT_EQ(std::count(while_written.begin(), while_written.end(), 0x77), 0) << "no half-written byte";
    EXPECT_FALSE(copy_metal_texture(handle, shared, model)) << "the source is being written";
    ASSERT_TRUE(kavrin_surface_texture_unlock(shared));
    const auto written = saved_view(handle, shared, 64, 64);
    EXPECT_EQ(texels_of(written, {0x77, 0x77, 0x77, 0x77}), 64u * 32) << "the written rows once unlocked";
    EXPECT_EQ(texels_of(written, {30, 180, 220, 255}), 64u * 32) << "and the rows not written";
    EXPECT_TRUE(copy_metal_texture(handle, shared, model));

    EXPECT_TRUE(release_metal_texture(handle, shared));
    kavrin_surface_texture_release(model);
    kavrin_surface_device_release(device);
}

TEST_F(X11InprocInterop, SharedSurfaceOperationsNeedTheWindowsDevice)
{
    unsigned long handle = 0;
    ASSERT_TRUE(instance_window_gl(&handle, true, -1));
    void* device = kavrin_surface_device_create();
    void* model = kavrin_surface_texture_create(device, 16, 16, KAVRIN_SURFACE_RGBA8);
    void* shared = nullptr;
    EXPECT_FALSE(create_metal_texture_with_iosurface(handle, model, &shared));
    EXPECT_FALSE(copy_metal_texture(handle, model, model));
    kavrin_surface_texture_release(model);
    kavrin_surface_device_release(device);
}

} // namespace
