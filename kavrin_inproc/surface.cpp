// The exported functions of the shared-surface layer.
#include "renderer/SharedSurfaces.h"

#include "kavrin_surface.h"

extern "C" {

void* kavrin_surface_device_create(void)
{
    // A C++ exception must not unwind into a C caller, so a throw is turned into null.
    try {
        return shared_surfaces::create_device();
    } catch (...) {
        return nullptr;
    }
}

void kavrin_surface_device_release(void* device)
{
    shared_surfaces::release_device(device);
}

void* kavrin_surface_texture_create(void* device, uint32_t width, uint32_t height, int32_t format)
{
    // As with the device, a throw comes back as null, so callers have to test the handle before
    // locking it.
    try {
        return shared_surfaces::create_texture(device, width, height, format);
    } catch (...) {
        return nullptr;
    }
}

void kavrin_surface_texture_release(void* texture)
{
    // Handles are untyped, so the compiler cannot tell a texture from a device; this one must come
    // from kavrin_surface_texture_create.
    shared_surfaces::release_texture(texture);
}

bool kavrin_surface_texture_lock(void* texture, void** bytes, size_t* bytes_per_row)
{
    return shared_surfaces::lock(texture, bytes, bytes_per_row);
}

bool kavrin_surface_texture_unlock(void* texture)
{
    return shared_surfaces::unlock(texture);
}

bool kavrin_surface_texture_properties(void* texture, uint32_t* width, uint32_t* height, int32_t* format,
                                       size_t* bytes_per_row, uint32_t* id)
{
    return shared_surfaces::properties(texture, width, height, format, bytes_per_row, id);
}

} // extern "C"
