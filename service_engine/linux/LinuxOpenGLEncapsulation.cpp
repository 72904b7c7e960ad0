/*
 * Fills and runs the table of OpenGL entries by expanding one entry list under different macro
 * definitions: to check signatures, to give the pointers a harmless start value, to look up the
 * driver's functions and to define the methods. The working order is SetOpenGLContext, then
 * MakeCurrent, which makes the context current before it looks anything up, and then the entries.
 * The three macros split the list into entries written by hand here, entries passed on to the
 * driver and entries that only return a fixed value.
 */
#include "linux/LinuxOpenGLEncapsulation.h"

// Must stand before both includes: the GL headers declare the newer functions as prototypes only
// when this is defined, and the signature checks below name them.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <type_traits>

#include "gpu/IGLContext.h"

namespace {

// Stands in for a driver function that has not been looked up or does not exist: calls nothing
// and returns a zero value of the entry's result type.
template <class F> struct Absent;
template <class R, class... A> struct Absent<R(A...)> {
    // R() is valid for void too, so one template serves entries with and without a result.
    static R call(A...) { return R(); }
};

// Every forwarded entry must have the signature of the Khronos prototype it forwards to.
#define KAVRIN_GL_PLATFORM(group, ret, name, params)
// The prototype is named only inside decltype, which is not evaluated, so the check itself calls
// nothing and needs no symbol at link time.
#define KAVRIN_GL_FORWARD(group, ret, name, params, args)                                                  \
    static_assert(std::is_same_v<ret(*) params, decltype(&::gl##name)>, "entry " #name " differs from gl" #name);
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral)
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP

// The vendor words, tried in this order on the lower-cased renderer string.
struct VendorWord {
    const char* word;
    int vendor;
};
// Words match anywhere in the text, so the order decides: "nvidia corporation" also contains
// "ati", yet counts as NVIDIA because "nvidia" is tried first.
constexpr VendorWord kVendorWords[] = {
    {"nvidia", OpenGLEncapsulation::VendorNVIDIA}, {"quadro", OpenGLEncapsulation::VendorNVIDIA},
    {"geforce", OpenGLEncapsulation::VendorNVIDIA}, {"amd", OpenGLEncapsulation::VendorAMD},
    {"ati", OpenGLEncapsulation::VendorAMD},        {"radeon", OpenGLEncapsulation::VendorAMD},
    {"intel", OpenGLEncapsulation::VendorIntel},
};

int vendor_of(const GLubyte* renderer)
{
    // The renderer string is null when GetString fails, and also while that entry still points at
    // its Absent function.
    if (!renderer)
        return OpenGLEncapsulation::VendorUnknown;
    std::string text(reinterpret_cast<const char*>(renderer));
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& entry : kVendorWords)
        if (text.find(entry.word) != std::string::npos)
            return entry.vendor;
    return OpenGLEncapsulation::VendorUnknown;
}

} // namespace

std::shared_ptr<OpenGLEncapsulation> OpenGLEncapsulation::instance()
{
    return std::make_shared<LinuxOpenGLEncapsulation>();
}

LinuxOpenGLEncapsulation::LinuxOpenGLEncapsulation()
{
#define KAVRIN_GL_PLATFORM(group, ret, name, params)
// From here on each forwarded pointer can be called, even before a context is set.
#define KAVRIN_GL_FORWARD(group, ret, name, params, args) gl_##name = &Absent<ret params>::call;
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral)
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP
}

void LinuxOpenGLEncapsulation::load_entry_points()
{
    // The atomic is read once, so that all lookups and loaded_from_ refer to the same context even
    // if another one is set meanwhile.
    IGLContext* const context = context_;
#define KAVRIN_GL_PLATFORM(group, ret, name, params)
// A name that cannot be resolved keeps the pointer it had: the Absent function on a first load, or
// the function found through the earlier context on a later one.
#define KAVRIN_GL_FORWARD(group, ret, name, params, args)                                                  \
    if (void* address = context->proc_address("gl" #name))                                                 \
        gl_##name = reinterpret_cast<ret(*) params>(address);
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral)
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP
    loaded_from_ = context;
}

int LinuxOpenGLEncapsulation::RendererVendor()
{
    return vendor_;
}

void LinuxOpenGLEncapsulation::SetOpenGLContext(void* context)
{
    // The cast back from void* is unchecked, so the caller must have passed an IGLContext pointer,
    // converted to that base before it became void*.
    context_ = static_cast<IGLContext*>(context);
}

void* LinuxOpenGLEncapsulation::GetOpenGLContext()
{
    return context_;
}

void* LinuxOpenGLEncapsulation::MakeCurrent()
{
    if (IGLContext* context = context_) {
        context->make_current();
        // The lookup repeats only when the context differs from the one used last, so calling this
        // for each frame stays cheap.
        if (loaded_from_ != context)
            load_entry_points();
    }
    if (!vendor_detected_) {
        // Through the table's own entry, so that a derived table sees the same string.
        vendor_ = vendor_of(GetString(GL_RENDERER));
        vendor_detected_ = true;
    }
    return context_;
}

void LinuxOpenGLEncapsulation::SwapBuffers()
{
    if (IGLContext* context = context_)
        context->swap_buffers();
}

void LinuxOpenGLEncapsulation::DebugVAOState()
{
    // The zeros matter: an entry that calls nothing leaves them untouched, so the report then
    // shows zeros and the attribute loop does not run.
    GLint vao = 0, ibo = 0, ibo_size = 0, max_attribs = 0;
    GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    GetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &ibo);
    GetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &ibo_size);
    GetIntegerv(GL_MAX_VERTEX_ATTRIBS, &max_attribs);
    std::string report = " ... querying VAO state:\n";
    report += "  VAO: " + std::to_string(vao) + "\n";
    report += "  IBO: " + std::to_string(ibo) + ", size=" + std::to_string(ibo_size) + "\n";
    for (GLint i = 0; i < max_attribs; ++i) {
        GLint enabled = 0, buffer = 0;
        GetVertexAttribiv(static_cast<GLuint>(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        if (!enabled)
            continue;
        GetVertexAttribiv(static_cast<GLuint>(i), GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        report += "  attrib #" + std::to_string(i) + ": VBO=" + std::to_string(buffer) + "\n";
    }
    std::cout << report << "\n" << std::flush;
}

#define KAVRIN_GL_PLATFORM(group, ret, name, params)
#define KAVRIN_GL_FORWARD(group, ret, name, params, args)                                                  \
    ret LinuxOpenGLEncapsulation::name params { return gl_##name args; }
// These entries never reach the driver; they return the value that the list gives for them.
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral)                                                  \
    ret LinuxOpenGLEncapsulation::name params { return neutral; }
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP
