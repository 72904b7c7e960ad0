#pragma once
#include <atomic>
// The entry-point table on Linux: each OpenGL entry calls the driver's function of the same
// name, looked up through the table's context (IGLContext::proc_address) on the first
// MakeCurrent; the context operations act on that context. Until then, and for any function the
// driver lacks, an entry calls nothing and returns a zero value, so no entry ever calls through
// a null pointer. Thread: as OpenGLEncapsulation; the lookup and the vendor detection run on the
// thread of the first MakeCurrent, unguarded.
#include "gpu/OpenGLEncapsulation.h"

class IGLContext;

class LinuxOpenGLEncapsulation : public OpenGLEncapsulation {
public:
    LinuxOpenGLEncapsulation();

#define KAVRIN_GL_PLATFORM(group, ret, name, params) ret name params override;
#define KAVRIN_GL_FORWARD(group, ret, name, params, args) ret name params override;
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral) ret name params override;
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP

private:
    void load_entry_points();

    // Not owned: on Linux the untyped context of SetOpenGLContext is an IGLContext*. Atomic: a
    // GPU release on another thread may read it while its renderer lets the context go.
    std::atomic<IGLContext*> context_{nullptr};
    // The context the entry points were looked up through; null until the first lookup.
    IGLContext* loaded_from_ = nullptr;
    bool vendor_detected_ = false;

    // One driver function per forwarded entry (pointers stay valid across contexts of a driver).
#define KAVRIN_GL_PLATFORM(group, ret, name, params)
#define KAVRIN_GL_FORWARD(group, ret, name, params, args) ret(*gl_##name) params = nullptr;
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral)
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP
};
