/*
 * Carries a picture from a drawn pass to its callback through three states under one mutex: a
 * request or an armed test sets Requested, capture stores the image and sets Captured, deliver
 * hands it on and returns to Idle. A client and a test run can share one capture, so dropping the
 * client leaves the state alone while a test is armed. The free functions name a test run's
 * pictures and compare or create them.
 */
#include "renderer/FrameReadback.h"

#include <filesystem>

#include "gpu/Image.h"
#include "renderer/IFrameCycleEvents.h"

Results FrameReadback::request(Done done, const std::wstring& place)
{
    std::lock_guard lock(mutex_);
    if (state_ != Idle)
        return Failure;
    done_ = std::move(done);
    place_ = place;
    state_ = Requested;
    return Pending;
}

void FrameReadback::arm_test()
{
    std::lock_guard lock(mutex_);
    test_pending_ = true;
    // Set whatever the state was: a client's waiting `done_` is kept and gets the same picture as
    // the test.
    state_ = Requested;
}

void FrameReadback::withdraw()
{
    std::lock_guard lock(mutex_);
    done_ = nullptr;
    if (test_pending_ || state_ == Idle)
        return;
    captured_.reset();
    state_ = Idle;
}

void FrameReadback::fail()
{
    // Moved out under the lock and called after it, so the callback may itself call request.
    Done done;
    {
        std::lock_guard lock(mutex_);
        done = std::move(done_);
        done_ = nullptr;
        if (!test_pending_) {
            captured_.reset();
            state_ = Idle;
        }
    }
    if (done)
        done(nullptr);
}

void FrameReadback::capture(const Capture& read)
{
    std::lock_guard lock(mutex_);
    if (state_ != Requested)
        return;
    captured_ = read(place_);
    state_ = Captured;
}

void FrameReadback::deliver(const Test& test)
{
    std::lock_guard lock(mutex_);
    if (state_ != Captured)
        return;
    if (test_pending_ && test)
        test(captured_);
    // Cleared even when `test` is empty, so one arming lasts for one delivery.
    test_pending_ = false;
    if (done_) {
        auto done = std::move(done_);
        done_ = nullptr;
        done(captured_);
    }
    captured_.reset();
    state_ = Idle;
}

FrameReadback::State FrameReadback::state()
{
    std::lock_guard lock(mutex_);
    return state_;
}

bool FrameReadback::test_armed()
{
    std::lock_guard lock(mutex_);
    return test_pending_;
}

TestRunFiles test_run_files(const std::wstring& folder, const std::wstring& source_path, const std::wstring& serial)
{
    std::wstring safe_serial = serial;
    for (wchar_t& c : safe_serial) {
        const bool kept = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                          c == L'.' || c == L'_' || c == L'-';
        // For example, "AB/12 3" becomes "AB_12_3".
        if (!kept)
            c = L'_';
    }
    const std::wstring stem = std::filesystem::path(source_path).stem().wstring();
    const std::wstring base = folder + L"/" + stem + L"-" + safe_serial;
    return {base + L".png", base + L"-testrun" + L".png"};
}

void compare_test_run(const TestRunFiles& files, std::shared_ptr<Image> captured, IFrameCycleEvents* events)
{
    if (std::filesystem::exists(std::filesystem::path(files.known_good))) {
        // With a known-good file but no picture, nothing is saved and no event is sent.
        if (!captured)
            return;
        captured->SaveImage(files.test_run, true);
        const float difference = Image::PercentDifference(captured, Image::LoadImage(files.known_good, true));
        const bool passed = difference < 1e-6f;
        const std::wstring message =
            passed ? L"Test passed!" : L"Test failed! -- pixels don't match check: " + files.test_run;
        if (events)
            events->broadcast_test_result(files.known_good, passed, difference, message);
        return;
    }
    if (captured)
        captured->SaveImage(files.known_good, true);
    if (events)
        events->broadcast_test_create_asset(files.known_good, L"Known good asset missing. Creating new.");
}
