/*
 * Gives sync tests a whole process world to run in, and the helpers to fill it and look at the
 * outcome. SetUp installs the service, the displays and the window maker in ClassFactory and then
 * makes the orchestration studio; TearDown takes this apart again. A test builds stills into a
 * playlist held by that orchestration, starts a verb with a bag naming both, and keeps pumping,
 * because work posted to the test's thread advances only then. The outcome is read from the events
 * recorded by the sink and from the files on the drive and in the working folders.
 */
#pragma once
// A maker display with a temporary folder as its drive (holding its visual.json), a display
// window whose real OpenGL renderer (llvmpipe, offscreen) the test's thread drives, and the test's
// thread as the service's main thread and render thread. Verbs run on a thread of their own.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MakerDriveRig.h"
#include "OrchestrationFakes.h"
#include "RecordingLogger.h"
#include "TempDir.h"
#include "VerbPump.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "media/FrameSourceFactory.h"
#include "media/IPlaylist.h"
#include "gpu/Clock.h"
#include "gpu/GpuRelease.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/IRendererEventSink.h"
#include "renderer/OpenGLRenderer.h"
#include "shell/BaseService.h"
#include "orchestration/SyncWorkingFolders.h"
#include "shell/ClassFactory.h"

namespace synctest {

namespace fs = std::filesystem;
using namespace orchtest;

constexpr int kWidth = 32, kHeight = 24; // small, so that llvmpipe and the encoders stay quick
using testsupport::calibration_json;
using testsupport::PassRenderer;
using testsupport::RendererWindow;

// With maker false the same calibration belongs to a display that does not count as a maker
// display, for tests of the refusal.
inline std::shared_ptr<ISystemInformation> displays(const std::string& visual, bool maker = true, int width = kWidth,
                                                    int height = kHeight)
{
    return testsupport::maker_displays(visual, width, height, maker);
}

class SyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        av_log_set_level(AV_LOG_QUIET);
        // SDL reads this hint when the video subsystem starts, so it has to be set before the next
        // call.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override
    {
        // The sync's working folder goes into this cache folder, where the test can find it.
        env.set("XDG_CACHE_HOME", temporary.str());
        ClassFactory::set_service(service);
        // The poster holds its own reference to the service, so it does not depend on the
        // fixture's member staying alive.
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        // The file has to be on the drive before displays are described by its path.
        visual = drive.write("KavrinCalibration/visual.json", calibration_json(width, height));
        ClassFactory::set_system_information(displays(visual.string(), true, width, height));
        // The position, the share parameters and the calibration are ignored: the rig makes a
        // window from the head and size alone. The lambda captures the fixture, so it may be
        // called only while the fixture lives.
        ClassFactory::set_window_maker([this](int head, int, int, unsigned width, unsigned height,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            return rig.make_window(head, width, height);
        });
        // Looking up an unused name makes the orchestration, but naming it and counting a client
        // are steps of their own.
        auto entered = ClassFactory::instance_orchestration(L"studio", OrchestrationByName);
        entered->initialize(L"studio");
        entered->addref_client();
        orchestration = entered;
        guid = entered->GUID();
        ASSERT_EQ(entered->add_event_sink(L"client", sink), Completion);
    }
    void TearDown() override
    {
        // The rig goes first, while the orchestration and the process-wide objects it may use
        // still exist.
        rig.tear_down();
        orchestration.reset();
        testsupport::DriveDisplayRig::forget_process_world();
    }

    void pump(int turns = 1)
    {
        for (int i = 0; i < turns; ++i)
            rig.pump();
    }
    // The verb runs on another thread and may wait for this one, so call_verb is given a pump to
    // turn meanwhile.
    VerbCall run(const std::wstring& verb, const Bag& in)
    {
        return call_verb(verb, in, [this] { pump(); });
    }
    // Pumps until the condition holds, at most `limit`.
    bool pump_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        // A turn comes before each check, so the condition sees the effect of work that was
        // already queued.
        return testsupport::eventually(
            [&] {
                pump();
                return condition();
            },
            limit);
    }

    // The default name is a playlist name that the test must have passed to hold. The encoder, crf
    // and pixel format are narrow text, crf included although it is a number, while the name and
    // the GUID are wide.
    Bag sync_bag(const std::wstring& name = L"show", const std::string& encoder = "h264")
    {
        return Bag()
            .w(L"orchestration", guid)
            .w(L"name", name)
            .i(L"head_index", -1)
            .b(L"show_window", true)
            .n(L"encoder", encoder)
            .n(L"crf", "20")
            .f(L"scale_x", 1.0f)
            .f(L"scale_y", 1.0f)
            .n(L"pixel_format", "yuv420p");
    }
    // A still quilt of that grey, shown for 100 ms.
    std::shared_ptr<IFrameSource> still(const std::string& file, unsigned char shade)
    {
        return still(file, {shade, shade, shade}, 100);
    }
    // A still quilt of that colour, shown for `shown_ms`.
    std::shared_ptr<IFrameSource> still(const std::string& file, std::array<unsigned char, 3> colour, int shown_ms)
    {
        const fs::path path = media.path() / file;
        // The file name may contain folders, which lets two stills share a file name.
        fs::create_directories(path.parent_path());
        auto image = Image::CreatePattern(IMAGE_PATTERN_WHITE, 16, 16);
        // Overwrites the white pattern byte by byte, 16 x 16 x 4 = 1024 bytes. The fourth byte of
        // each pixel is left as it was; colour has three elements, so index 3 would also read past
        // its end.
        for (unsigned i = 0; i < 16u * 16u * 4u; ++i)
            if (i % 4 != 3)
                image->ImageData()[i] = colour[i % 4];
        EXPECT_EQ(image->SaveImage(path.string(), true), Completion);
        std::shared_ptr<IFrameSource> source;
        EXPECT_EQ(FrameSourceFactory::instance(path.string(), source), Completion);
        VariantMap parameters;
        put_entry(parameters, L"durationMS", Variant(shown_ms, L"durationMS"));
        // Two rows by two columns make the four views, so these three values must change together.
        // Each view of the 16 x 16 image is 8 x 8 pixels.
        put_entry(parameters, L"rows", Variant(2, L"rows"));
        put_entry(parameters, L"cols", Variant(2, L"cols"));
        put_entry(parameters, L"view_count", Variant(4, L"view_count"));
        put_entry(parameters, L"aspect", Variant(1.0f, L"aspect"));
        // The expectation above does not stop the test, so source can still be null here.
        if (source)
            source->SetParameters(std::make_shared<ParameterMap>(parameters));
        return source;
    }
    std::shared_ptr<IPlaylist> hold(const std::wstring& name, const std::vector<std::string>& files, bool loop = false)
    {
        std::vector<std::shared_ptr<IFrameSource>> items;
        // The shade is raised before use, giving 100, 160 and 220 for the first three files. A
        // fourth wraps round the unsigned char to 280 - 256 = 24.
        unsigned char shade = 40;
        for (const auto& file : files)
            items.push_back(still(file, shade += 60));
        return hold_items(name, items, loop);
    }
    std::shared_ptr<IPlaylist> hold_items(const std::wstring& name,
                                          const std::vector<std::shared_ptr<IFrameSource>>& items, bool loop = false)
    {
        std::shared_ptr<IPlaylist> playlist;
        EXPECT_EQ(IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist), Completion);
        for (const auto& item : items)
            playlist->push_back(item);
        playlist->set_loop(loop);
        // The orchestration now holds the playlist under the name that the sync bag refers to.
        orchestration->add_playlist(name, playlist);
        return playlist;
    }
    // The ends of syncs seen so far: their event names and messages.
    std::vector<std::string> ends()
    {
        std::vector<std::string> out;
        for (const auto& text : sink->texts()) {
            // The quotes are part of the search, so the kind must be the whole JSON value and not
            // a piece of a longer text. A cancelled sync counts as an end too.
            for (const char* kind : {"Sync/Play Playlist Complete", "Sync/Play Playlist Cancelled"})
                if (text.find(std::string("\"value\":\"") + kind + "\"") != std::string::npos)
                    out.push_back(text);
        }
        return out;
    }
    // The count covers the whole test, so waiting for a second sync takes 2, not 1.
    bool ended(size_t count)
    {
        return pump_until([&] { return ends().size() >= count; });
    }
    // Leaves out the calibration folder written by SetUp. The names are sorted because directory
    // iteration has no fixed order.
    std::vector<fs::path> drive_files()
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(drive.path()))
            if (entry.path().filename() != "KavrinCalibration")
                out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // This process's sync working folders, one per sync.
    static std::vector<fs::path> working_folders()
    {
        std::vector<fs::path> out;
        std::error_code error;
        const fs::path own = sync_working_folders::root() / std::to_string(::getpid());
        // Uses the error code forms, so a process folder that does not exist yet, or that goes
        // away during the walk, ends the loop instead of throwing.
        for (auto it = fs::directory_iterator(own, error); !error && it != fs::directory_iterator(); it.increment(error))
            out.push_back(it->path());
        return out;
    }

    // The maker display's size; a fixture may set another before SetUp.
    int width = kWidth, height = kHeight;
    std::shared_ptr<BaseService> service = std::make_shared<BaseService>();
    // Built from the service, so it must be declared after it; members are destroyed in reverse,
    // which lets the rig go before the fixture's reference to the service.
    testsupport::DriveDisplayRig rig{service};
    testsupport::TempDir temporary;
    testsupport::ScopedEnv env;
    testsupport::TempDir drive;
    testsupport::TempDir media;
    fs::path visual;
    std::shared_ptr<Orchestration> orchestration;
    std::wstring guid;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

} // namespace synctest
