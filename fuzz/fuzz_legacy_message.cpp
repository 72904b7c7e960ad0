// One request of the legacy channel as it arrives on the socket: CBOR bytes decoded into a
// Message, whose effects land on a recording window. The first byte picks whether a display
// is there (bit 0) and whether the client has sent a message before (bit 1); the rest is
// the request. A request never throws and ends with either a command or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FakeWindow.h"
#include "IdlePlaylist.h"
#include "IdleSource.h"
#include "media/IPlaylist.h"
#include "media/StillFrameSource.h"
#include "orchestration/ProcessWindows.h"
#include "servers/Message.h"

namespace {

std::shared_ptr<testsupport::FakeWindow> g_window; // the one input's display, or none

// The composition root's share of this target: the default window and a still image's playlist.
class InputWindows final : public IProcessWindows {
public:
    std::shared_ptr<IWindow> instance_window(int, std::shared_ptr<WindowShareParams>) override { return g_window; }
    Results find_or_make_window(int, std::shared_ptr<WindowShareParams>, std::shared_ptr<IWindow>& window) override
    {
        window = g_window;
        return window ? Completion : Failure;
    }
    Results get_window(std::shared_ptr<IWindow>& window, int) override
    {
        window = g_window;
        return window ? Completion : Failure;
    }
    std::shared_ptr<IWindow> instance_offscreen_window(unsigned, unsigned, std::shared_ptr<ICalibration>, int, int,
                                                       std::shared_ptr<WindowShareParams>) override
    {
        return nullptr;
    }
};

const bool windows_installed = [] {
    set_process_windows(std::make_shared<InputWindows>());
    return true;
}();

} // namespace

Results IPlaylist::instance(PlaylistType, std::shared_ptr<IFrameSourceEventSink>, std::shared_ptr<IPlaylist>& out)
{
    out = std::make_shared<testsupport::IdlePlaylist>();
    return Completion;
}

Results StillFrameSource::instance(std::shared_ptr<Image>, std::shared_ptr<IFrameSource>& out)
{
    out = std::make_shared<testsupport::IdleSourceOf<IFrameSource>>();
    return Completion;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    g_window = data[0] & 1 ? std::make_shared<testsupport::FakeWindow>(0) : nullptr;
    auto client = std::make_shared<NNGClient>();
    client->first_message = !(data[0] & 2);
    Message message(data + 1, size - 1, nng_sockaddr{}, client);
    if ((message.error == MSG_error_none) == (message.command == MSG_no_command))
        std::abort();
    if (message.error != MSG_error_none && (message.error < 0 || message.error > MSG_error_not_allowed))
        std::abort();
    g_window.reset();
    return 0;
}
