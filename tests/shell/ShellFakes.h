/*
 * Lets shell code run against displays, windows, transports and playlists that a test can script
 * and count. ShellTest builds a BaseService on the test's thread, puts it and a three-display
 * FakeSystemInformation into ClassFactory, and installs a window maker that keeps each new window
 * in `made`. Code under test reaches these objects through ClassFactory, while the test changes
 * their answers and reads their counters. Since the two may happen on different threads, the
 * display lists, endpoints and window list sit behind mutexes, and the counters and flags are
 * atomics.
 */
#pragma once
// Fakes for the service shell: scripted displays, windows that do their showing on the main
// thread, transports, playlists, and a fixture that installs them in the composition root.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FakeWindow.h"
#include "IdlePlaylist.h"
#include "IdleSource.h"
#include "displays/ISystemInformation.h"
#include "displays/MonitorValidation.h"
#include "media/IPlaylist.h"
#include "servers/IExtraProcessCommunication.h"
#include "shell/BaseService.h"
#include "shell/ClassFactory.h"
#include "renderer/IService.h"

namespace shelltest {

// Displays by index: whether each is the maker's. Rectangles are 100 wide, side by side.
class FakeSystemInformation : public ISystemInformation {
public:
    explicit FakeSystemInformation(std::vector<bool> makers = {}) : makers_(std::move(makers)) {}

    // The names stay as they are, so the two lists can differ in length. After two named displays
    // and then `set_makers({true})`, monitor_count gives 1 while monitor_name still answers for
    // index 1.
    void set_makers(std::vector<bool> makers)
    {
        std::lock_guard lock(mutex_);
        makers_ = std::move(makers);
    }
    // Displays with EDID names, in order; a name tells a display apart whatever its index.
    void set_named(const std::vector<std::pair<std::string, bool>>& displays)
    {
        // One lock covers clearing and refilling, so a query from another thread cannot meet
        // half-filled lists.
        std::lock_guard lock(mutex_);
        names_.clear();
        makers_.clear();
        for (const auto& [name, maker] : displays) {
            names_.push_back(name);
            makers_.push_back(maker);
        }
    }
    int polls() const { return polls_; }
    int broadcasts() const { return broadcasts_; }
    std::function<void()> on_poll; // set before the poller starts

    Results poll_monitors() override
    {
        // The hook runs without mutex_ held, so it may call set_makers or set_named, which lock
        // it. It also runs before the counter rises: a test that sees polls() reach 1 knows that a
        // hook call has returned.
        if (on_poll)
            on_poll();
        ++polls_;
        polled_ = true;
        return Completion;
    }
    bool has_polled_monitors() override { return polled_; }
    Results monitor_is_made_by_veyra(unsigned index, bool& made, bool) override
    {
        std::lock_guard lock(mutex_);
        // Valid indices end one below the count: with three displays index 3 is refused, and
        // `made` keeps the caller's value.
        if (index >= makers_.size())
            return ErrorInParams;
        made = makers_[index];
        return Completion;
    }
    Results monitor_count(unsigned& count) override
    {
        std::lock_guard lock(mutex_);
        count = static_cast<unsigned>(makers_.size());
        return Completion;
    }
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height, bool) override
    {
        std::lock_guard lock(mutex_);
        if (index >= makers_.size())
            return ErrorInParams;
        // Index 2 gives x 200, just where display 1 ends (100 + 100).
        x = static_cast<int>(index) * 100;
        y = 0;
        width = 100;
        height = 50;
        return Completion;
    }
    Results monitor_state_broadcast_to_orchestrations(bool) override
    {
        ++broadcasts_;
        return Completion;
    }
    Results monitor_read_calibration(unsigned, std::shared_ptr<ICalibration>&, bool) override { return Failure; }
    Results monitor_update_calibration(std::shared_ptr<ICalibration>&) override { return Failure; }
    Results monitor_native_handle(unsigned, void*&) override { return Failure; }
    Results monitor_refresh_rate(unsigned, float&) override { return Failure; }
    Results monitor_hw(unsigned, QVTHWVersion&) override { return Failure; }
    Results monitor_name(unsigned index, std::string& name, bool) override
    {
        std::lock_guard lock(mutex_);
        // Checked against the names, not the makers: without set_named each index fails here,
        // although monitor_count may report displays.
        if (index >= names_.size())
            return Failure;
        name = names_[index];
        return Completion;
    }
    Results application_asset_path(std::wstring&) override { return NotImplemented; }
    Results monitor_sync_path(unsigned, std::wstring&) override { return Failure; }
    Results monitor_synced_file_hash(unsigned, const std::wstring&, std::string&) override { return FileNotFound; }
    Results validate_monitor(unsigned, std::shared_ptr<MonitorValidation>&, bool) override { return Failure; }
    Results monitor_scale(unsigned, nv::vec2<float>&, bool) override { return Failure; }
    Results monitor_orientation(unsigned, MonitorOrientation&, bool) override { return Failure; }
    Results monitor_bit_depth(unsigned, unsigned&, bool) override { return Failure; }
    Results monitor_expected_orientation(QVTHWVersion, MonitorOrientation&) override { return Completion; }

private:
    std::mutex mutex_;
    std::vector<bool> makers_;
    std::vector<std::string> names_; // empty: the displays tell no names
    std::atomic<int> polls_{0};
    std::atomic<int> broadcasts_{0};
    std::atomic<bool> polled_{false};
};

// Shows itself on the main thread and waits for that, as a real window does.
class MainThreadWindow : public testsupport::FakeWindow {
public:
    using FakeWindow::FakeWindow;
    // Raised before the send, so a test can tell that a caller is inside show() while its work
    // still waits for the main thread.
    std::atomic<bool> show_entered{false};
    Results show(bool visible) override
    {
        show_entered = true;
        // The send returns once the work has run, which keeps the references to `result` and
        // `visible` valid inside the lambda. If the service refuses the work, the send throws and
        // the exception leaves show() without a result.
        Results result = Failure;
        ClassFactory::instance_service()->send_work_to_main_thread(
            [&] { result = FakeWindow::show(visible); });
        return result;
    }
};

class FakeTransport : public IExtraProcessCommunication {
public:
    // In the initializer the outer `answer` is the member and the inner one the parameter.
    explicit FakeTransport(Results answer = NotImplemented) : answer(answer) {}
    Results create_server(const std::string& endpoint, std::shared_ptr<IEPCServer>&) override
    {
        std::lock_guard lock(mutex);
        endpoints.push_back(endpoint);
        return Completion;
    }
    Results poll_communications() override
    {
        {
            // The thread is noted before the counter rises, so a test that has seen `polls` reach
            // 1 finds a poller's id in the set.
            std::lock_guard lock(mutex);
            pollers.insert(std::this_thread::get_id());
        }
        ++polls;
        return answer.load();
    }
    // Repeated polls from one thread count once: three from one thread and two from another give
    // 2.
    size_t poller_threads()
    {
        std::lock_guard lock(mutex);
        return pollers.size();
    }
    Results teardown_process() override
    {
        ++teardowns;
        return Completion;
    }
    // Atomic so that a test can change the reply while another thread polls.
    std::atomic<Results> answer;
    std::atomic<int> polls{0};
    std::atomic<int> teardowns{0};
    std::mutex mutex;
    std::vector<std::string> endpoints;      // guarded by mutex
    std::set<std::thread::id> pollers;       // guarded by mutex
};

class FakePlaylist : public testsupport::IdlePlaylist {
public:
    explicit FakePlaylist(std::wstring path) : path_(std::move(path)) {}
    Results set_loop(bool loop) override
    {
        looping = loop;
        return Completion;
    }
    const std::wstring& file() const { return path_; }
    std::atomic<bool> looping{false};

private:
    std::wstring path_;
};

// The composition root with a service on the test's thread (its main thread), scripted
// displays and fake windows; torn down afterwards.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        made.clear();
        // The thread that constructs the service becomes its main thread, so a test can pump work
        // with do_main_thread_work() from its own body.
        service = std::make_shared<BaseService>();
        ClassFactory::set_service(service);
        information = std::make_shared<FakeSystemInformation>(std::vector<bool>{true, true, false});
        ClassFactory::set_system_information(information);
        ClassFactory::set_window_maker([this](int head, int, int, unsigned, unsigned,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            // make_window runs with made_mutex held, so a test's replacement must not call
            // made_count(): the mutex is not recursive. It is looked up through `this` at each
            // call, so a test may replace it after SetUp.
            std::lock_guard lock(made_mutex);
            auto window = make_window(head);
            made.push_back(window);
            return window;
        });
    }
    void TearDown() override
    {
        // Teardown goes first, while the service, displays and makers are still installed. The
        // window maker captures `this` and is cleared before the fixture dies, or a later call
        // would use a destroyed object.
        ClassFactory::teardown_process();
        ClassFactory::set_window_maker(nullptr);
        ClassFactory::set_playlist_loader(nullptr);
        for (auto kind : {NNGTransport, HTTPTransport, WebSocketEventTransport})
            ClassFactory::set_transport_maker(kind, nullptr);
        ClassFactory::set_service(nullptr);
        ClassFactory::set_system_information(nullptr);
    }

    std::function<std::shared_ptr<testsupport::FakeWindow>(int head)> make_window = [](int head) {
        return std::make_shared<testsupport::FakeWindow>(head);
    };
    size_t made_count()
    {
        std::lock_guard lock(made_mutex);
        return made.size();
    }

    std::shared_ptr<BaseService> service;
    std::shared_ptr<FakeSystemInformation> information;
    std::mutex made_mutex;
    // Guarded by made_mutex. Shared ownership keeps the windows alive for a test's checks whatever
    // else lets go of them.
    std::vector<std::shared_ptr<testsupport::FakeWindow>> made;
};

} // namespace shelltest
