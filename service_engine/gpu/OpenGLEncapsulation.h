#pragma once
// The OpenGL entry-point table: one object per renderer, shared by every GPU object of that
// renderer. Nearly every GL call of the engine goes through it, one virtual call per entry.
// Thread: only a thread on which the table's context is current may call an entry (the render
// thread, or the client's thread in client-driven mode). No lock: nothing here is shared state
// beyond the stored context and the one-time vendor detection.
#include <map>
#include <memory>
#include <string>

#include "gpu/GLTypes.h"

class OpenGLEncapsulation {
public:
    // Vendor codes answered by RendererVendor().
    enum Vendor : int { VendorUnknown = 0, VendorNVIDIA = 1, VendorIntel = 2, VendorAMD = 3 };

    // A new table on every call; never cached or shared.
    static std::shared_ptr<OpenGLEncapsulation> instance();

    virtual ~OpenGLEncapsulation() = default;

    // Context operations first, then the OpenGL functions, group after group (see the list).
#define KAVRIN_GL_PLATFORM(group, ret, name, params) virtual ret name params = 0;
#define KAVRIN_GL_FORWARD(group, ret, name, params, args) virtual ret name params = 0;
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral) virtual ret name params = 0;
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP

    // The stored flag for the extension, false when absent. Nothing fills the map on this
    // platform, so callers always take their plain (non-DSA) paths.
    bool IsExtensionSupported(const std::string& name) const;

protected:
    // Set by the implementation: written only by its first MakeCurrent, on that thread.
    std::map<std::string, bool> extensions_;
    int vendor_ = VendorUnknown;
};
