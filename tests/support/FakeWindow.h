/*
 * Stands in for a display window in tests: the code under test drives it through IWindow, and the
 * test reads back what happened through plain accessors. Sources move in two steps, first stored
 * under a name by queue_source, then made active by show_source, so showing needs an earlier
 * queueing. The showing state, its history, the sources and the call counters share one mutex,
 * while the head index is atomic. Operations that would need a renderer or a device return Failure
 * and store nothing.
 */
#pragma once
// A display window without a platform window: records what it is asked and answers as scripted.
// Thread: any; `mutex_` guards the record.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "renderer/IWindow.h"

namespace testsupport {

class FakeWindow : public IWindow {
public:
    // Passing a result other than Completion scripts a construction that reports it. The head is
    // just a starting value, as set_head_index can replace it.
    explicit FakeWindow(int head = 0, Results construct_result = Completion)
        : head_(head), construct_result_(construct_result) {}

    Results final_construct() override
    {
        std::lock_guard lock(mutex_);
        // Counted before the scripted result goes back, so a construction that reports failure
        // shows up in constructed() too.
        ++constructed_;
        return construct_result_;
    }
    Results update_window_position(int, int, unsigned, unsigned) override { return Completion; }
    Results show(bool show) override
    {
        std::lock_guard lock(mutex_);
        showing_ = show;
        // Repeats are kept: show(true), show(true), show(false) leaves three entries here, while
        // showing_ holds just the last, false.
        shows_.push_back(show);
        return Completion;
    }
    Results get_showing(bool& showing) override
    {
        std::lock_guard lock(mutex_);
        showing = showing_;
        return Completion;
    }
    Results get_head_index(int& head) override
    {
        head = head_;
        return Completion;
    }
    Results set_head_index(int head) override
    {
        head_ = head;
        return Completion;
    }
    Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) override
    {
        std::lock_guard lock(mutex_);
        // A null source withdraws the name, and withdrawing an unknown name does nothing. A second
        // source under the same name replaces the first. Neither touches active_, so a source
        // already shown stays active.
        if (source)
            queued_[name] = std::move(source);
        else
            queued_.erase(name);
        return Completion;
    }
    Results show_source(std::wstring name, std::shared_ptr<Orchestration>) override
    {
        std::lock_guard lock(mutex_);
        const auto found = queued_.find(name);
        // An unknown name is refused and the former active source stays in place. Queue "a", show
        // "a", then show "b": the last call returns ErrorInParams and active() still gives the
        // source of "a".
        if (found == queued_.end())
            return ErrorInParams;
        // Copied rather than moved out of the map, so the same name can be shown again without
        // queueing it anew.
        active_ = found->second;
        return Completion;
    }
    Results teardown_process() override
    {
        std::lock_guard lock(mutex_);
        // Nothing but the count changes: queued and active sources stay, so a test can still
        // inspect them after teardown.
        ++teardowns_;
        return Completion;
    }
    // The dispatcher is not kept, so this window sends no events through it; a test learns just
    // how often it was subscribed.
    Results subscribe_to_events(std::shared_ptr<EventDispatcher>) override
    {
        std::lock_guard lock(mutex_);
        ++subscriptions_;
        return Completion;
    }

    // The rest answer as a window without a renderer would.
    Results get_active_source(std::shared_ptr<IFrameSource>& source) override
    {
        std::lock_guard lock(mutex_);
        // Before the first successful show_source there is nothing to hand out, and `source` is
        // left as the caller passed it.
        if (!active_)
            return Failure;
        source = active_;
        return Completion;
    }
    Results event_sink(std::shared_ptr<IFrameSourceEventSink>& sink) override
    {
        // Success with a null sink: a caller has to check the pointer as well as the result.
        sink.reset();
        return Completion;
    }
    Results transcode(std::shared_ptr<IFrameSource>, std::shared_ptr<IFrameSink>, const std::wstring&,
                      const std::wstring&) override
    {
        return Failure;
    }
    Results transcode(std::shared_ptr<IPlaylist>, const std::vector<std::shared_ptr<IFrameSink>>&, const std::wstring&,
                      const std::wstring&) override
    {
        return Failure;
    }
    // The callback is dropped without being called, so code that waits for it after a Failure
    // would wait in vain.
    Results transcode_cancel(const std::wstring&, std::function<void()>) override { return Failure; }
    Results final_constuct_log_message(std::wstring& text) override
    {
        text = L"Fake window";
        return Completion;
    }
    // These two take no lock, so they give no exclusion between threads and need no pairing here.
    void LockInteropMutex() override {}
    void UnlockInteropMutex() override {}
    Results window_dimensions(unsigned&, unsigned&) override { return Failure; }
    Results max_texture_size(unsigned&) override { return Failure; }
    Results set_interop_quilt_texture(unsigned long long, PixelFormats, unsigned, unsigned, unsigned, unsigned, float,
                                      float) override
    {
        return Failure;
    }
    Results draw_interop_quilt_texture(unsigned long long, PixelFormats, unsigned, unsigned, unsigned, unsigned, float,
                                       float) override
    {
        return Failure;
    }
    bool renderer_initialized() override { return false; }
    // Registrations are refused from here through the wheel callbacks and no callback is stored,
    // so a test can't trigger input through this window.
    Results register_keydown_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_keydown_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_keyup_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_keyup_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_l_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_l_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_r_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_r_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_l_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_l_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_r_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_r_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_m_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_m_buttondown_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mouse_m_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mouse_m_buttonup_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mousemove_callback(InputCallback, unsigned long) override { return Failure; }
    Results unregister_mousemove_callback(InputCallback, unsigned long) override { return Failure; }
    Results register_mousewheel_callback(WheelCallback, unsigned long) override { return Failure; }
    Results unregister_mousewheel_callback(WheelCallback, unsigned long) override { return Failure; }
    Results quiltify_rgbd(unsigned long, unsigned long, unsigned long, float, float, float, float, float, float,
                          unsigned long, unsigned long, unsigned long, float, float, float, const wchar_t*,
                          const wchar_t*) override
    {
        return Failure;
    }
    Results save_texture_to_file(unsigned long long, const std::string&, PixelFormats, unsigned, unsigned) override
    {
        return Failure;
    }
    Results save_image_to_file(const std::string&, void*, PixelFormats, unsigned long, unsigned long) override
    {
        return Failure;
    }
    Results release_metal_texture(void*) override { return Failure; }
    Results create_metal_texture_with_iosurface(void*, void**) override { return Failure; }
    Results copy_metal_texture(void*, void*) override { return Failure; }
    Results save_metal_texture_to_file(char*, void*, PixelFormats, unsigned long, unsigned long) override
    {
        return Failure;
    }
    Results draw_interop_quilt_texture_metal(void*, unsigned long, unsigned long, float, float) override
    {
        return Failure;
    }
    // None of the output pointers is read or written, so the caller's values stand as they were.
    Results get_calibration(float*, float*, float*, int*, int*, float*, float*, int*, int*, SubpixelCell*) override
    {
        return Failure;
    }
    Results set_calibration(float, float, float, int, int, float, float, int, int, SubpixelCell*) override
    {
        return Failure;
    }
    Results get_device_name(int*, wchar_t*) override { return Failure; }
    Results get_device_serial(int*, wchar_t*) override { return Failure; }
    Results get_default_quilt_settings(float*, int*, int*, int*, int*) override { return Failure; }
    Results readback(std::function<void(std::shared_ptr<Image>)>, const std::wstring&) override { return Failure; }
    Results withdraw_readback() override { return Failure; }

    int head() const { return head_; }
    bool showing()
    {
        std::lock_guard lock(mutex_);
        return showing_;
    }
    // Returns a copy made under the lock, so the test can walk it while another thread goes on
    // calling show.
    std::vector<bool> shows()
    {
        std::lock_guard lock(mutex_);
        return shows_;
    }
    // Null until a show_source succeeds. The returned pointer shares ownership and keeps the
    // source alive even if the window goes away.
    std::shared_ptr<IFrameSource> active()
    {
        std::lock_guard lock(mutex_);
        return active_;
    }
    int teardowns()
    {
        std::lock_guard lock(mutex_);
        return teardowns_;
    }
    int subscriptions()
    {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }
    int constructed()
    {
        std::lock_guard lock(mutex_);
        return constructed_;
    }

private:
    // Atomic because head(), get_head_index and set_head_index use it without taking the mutex.
    std::atomic<int> head_;
    const Results construct_result_;
    // Not mutable, which is why the accessors that lock are not const while head() is.
    std::mutex mutex_;
    bool showing_ = false;
    std::vector<bool> shows_;
    std::map<std::wstring, std::shared_ptr<IFrameSource>> queued_;
    std::shared_ptr<IFrameSource> active_;
    int teardowns_ = 0;
    int subscriptions_ = 0;
    int constructed_ = 0;
};

} // namespace testsupport
