#pragma once
// The way a GPU object that may be dropped on any thread frees its OpenGL names: the release
// is posted to the render thread's destructor list and runs there in the context that made the
// object. The composition root installs the poster (the service's destructor list) as it makes
// the service, before any renderer exists: a release with no poster is a programming error,
// dropped (its names leak) with an Error in the log, and counted.
// Thread: any thread posts; the poster slot is guarded by its own mutex; releases run on the
// thread that executes the destructor list.
#include <cstdint>
#include <functional>
#include <memory>

#include "core/CommandQueue.h"

class OpenGLEncapsulation;

struct GpuRelease {
    std::shared_ptr<OpenGLEncapsulation> table; // the owner's table; its context made the names
    std::function<void(OpenGLEncapsulation&)> release;
};

// Hands a destructor function to the render thread's destructor list.
using GpuReleasePoster = std::function<void(CommandQueue::Function)>;

// Installs (or, with an empty function, removes) the poster.
void SetGpuReleasePoster(GpuReleasePoster poster);
// A poster onto `queue`'s destructor list.
GpuReleasePoster DestructorListPoster(std::shared_ptr<CommandQueue> queue);
// Posts the release; false when no poster is installed (the release is then dropped).
bool PostGpuRelease(GpuRelease release);
// How many releases this process dropped for want of a poster.
uint64_t DroppedGpuReleases();
// Runs the release with its table's context current, making it current first when another
// context (or none) is current on this thread; that context then stays current.
void RunGpuRelease(const GpuRelease& release);
