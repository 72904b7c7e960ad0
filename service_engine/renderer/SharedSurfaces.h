#pragma once
// The shared-surface layer that stands in for Metal devices, textures and IOSurfaces: CPU
// surfaces (size, format, bytes per row, lock and unlock, id) and texture objects over them,
// plus the OpenGL rectangle-texture views through which a renderer samples a shared texture.
// Textures and devices cross the C interface as untyped pointers; every function checks that
// the pointer is one it handed out.
// Thread: any. `_texture_to_surface_map_mutex` guards the surfaces of the shared textures,
// `_texture_to_gl_map_mutex` the views; where both are held the surface mutex is taken first.
// Each surface's bytes are guarded by its own mutex, which is never held across calls: a lock
// only marks the surface as being written, and no upload or copy reads or writes it then.
#include <cstddef>
#include <cstdint>

#include "core/Results.h"
#include "gpu/PixelFormats.h"

class OpenGLEncapsulation;

// The device formats a client may name: only RGBA8 can be shared.
constexpr int32_t kMTLPixelFormatRGBA8Unorm = 70;
constexpr int32_t kMTLPixelFormatBGRA8Unorm = 80;
constexpr uint32_t kSurfacePixelFormatRGBA = 0x52474241; // 'RGBA'
constexpr unsigned kNoTextureView = 0xFFFFFFFFu;

namespace shared_surfaces {

void* create_device();
// Also releases nothing else: textures made on the device stay the client's to release.
void release_device(void* device);
bool is_device(void* device);
// A plain texture of the device with its own bytes (zeroed), not shared: null for an unknown
// device, a side of 0 or above 16384, or a format other than RGBA8 and BGRA8.
void* create_texture(void* device, uint32_t width, uint32_t height, int32_t format);
// Releases a plain texture, or a shared one as ReleaseMetalTexture does (views left to their
// contexts' next look-up).
void release_texture(void* texture);
// Marks the texture as being written and gives its bytes: false when unknown or already locked.
bool lock(void* texture, void** bytes, size_t* bytes_per_row);
// Ends the write; the views upload the bytes again before their next use.
bool unlock(void* texture);
bool properties(void* texture, uint32_t* width, uint32_t* height, int32_t* format, size_t* bytes_per_row,
                uint32_t* id);

} // namespace shared_surfaces

// The platform functions of the interop operations, over this layer.
uint32_t TranslateMTLPixelFormatToIOSurfacePixelFormat(int32_t format);
// A new texture on a new shared surface with the model's size and format; null for an unknown
// device or model, or a format that cannot be shared.
void* CreateMetalTextureWithIOSurface(void* device, void* template_texture);
// Releases the caller's texture: its surface, and its views (the one of the calling thread's
// context at once through `gl` when given, the others at their contexts' next look-up).
void ReleaseMetalTexture(void* texture, OpenGLEncapsulation* gl, const void* context);
// Copies the source's bytes into the destination: 0; 2 for an unknown texture, a size or format
// that differs, or a source or destination being written.
Results CopyMetalTexture(void* device, void* source, void* destination);
// 0 with the surface's size and GL_RGBA; 2, all outputs 0, for a texture without a surface.
Results GetMetalTextureProperties(void* texture, int* width, int* height, PixelFormats* format);
// The rectangle-texture view of the texture in `context` (the calling thread's current one),
// made on first request and filled again when the bytes changed since (never while they are
// being written: a view made then starts blank); kNoTextureView when the texture has no shared
// surface or OpenGL refused.
unsigned GetGLTextureViewFromMetalTexture(void* texture, OpenGLEncapsulation& gl, const void* context);
// Deletes every view of `context` and the names left for it, on its own thread with it current,
// before it goes: a later context at the same address starts with none.
void DropTextureViewsOfContext(OpenGLEncapsulation& gl, const void* context);
