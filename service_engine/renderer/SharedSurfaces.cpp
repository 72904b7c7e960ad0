/*
 * Keeps pictures in CPU memory and lets OpenGL contexts sample them through rectangle textures
 * that are refreshed on demand. A client locks a texture, writes its bytes and unlocks it; the
 * unlock raises the surface's generation, and the next view look-up uploads again when its stored
 * number differs. `textures` knows the handed-out textures by address, while
 * `_texture_to_surface_map` holds just the shared ones, so plain textures get no view. A view's
 * name is deleted with its own context current, so a release made elsewhere parks it in
 * `orphaned_views` until that context returns.
 */
#include "renderer/SharedSurfaces.h"

#include <GL/glcorearb.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "gpu/OpenGLEncapsulation.h"

namespace {

// Held by shared_ptr, so a call that has already looked the surface up keeps it alive when another
// thread releases the texture. Size, row length and id are set in make_surface before anyone else
// sees the surface and do not change after, which is why they are read without the mutex.
struct Surface {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t bytes_per_row = 0;
    uint32_t id = 0;
    std::mutex mutex;
    std::vector<unsigned char> bytes; // guarded by mutex
    // Stays true from lock to unlock, while the client writes through the raw pointer and nobody
    // holds the mutex.
    bool locked = false;              // guarded by mutex
    uint64_t generation = 0;          // guarded by mutex; bumped by each unlock
};

struct Texture {
    void* device = nullptr;
    int32_t format = 0;
    std::shared_ptr<Surface> surface;
};

struct View {
    unsigned name = 0;
    // The surface's generation at the last upload; a different number on the surface means its
    // bytes are newer than the view.
    uint64_t generation = 0;
    bool filled = false; // false: made while the surface was being written, bytes not taken yet
};

// Atomic because make_surface runs without a lock; plain and shared surfaces draw from the same
// count.
std::atomic<uint32_t> next_surface_id{1};

std::mutex objects_mutex; // guards devices and textures (the handed-out pointers)
std::set<void*> devices;
std::map<void*, std::unique_ptr<Texture>> textures;

std::mutex _texture_to_surface_map_mutex;
std::map<void*, std::shared_ptr<Surface>> _texture_to_surface_map;
std::mutex _texture_to_gl_map_mutex;
// Views are per context: a second window's context cannot sample the first one's names.
std::map<std::pair<void*, const void*>, View> _texture_to_gl_map;
std::map<const void*, std::vector<unsigned>> orphaned_views; // guarded by the GL-map mutex

std::shared_ptr<Surface> make_surface(uint32_t width, uint32_t height)
{
    auto surface = std::make_shared<Surface>();
    surface->width = width;
    surface->height = height;
    // Rows are packed at four bytes a pixel: 100 by 50 gives 400 bytes a row and 20000 in all.
    surface->bytes_per_row = size_t(width) * 4;
    surface->id = next_surface_id++;
    surface->bytes.assign(surface->bytes_per_row * height, 0);
    return surface;
}

// The texture's surface, shared or plain; null for a pointer not handed out.
std::shared_ptr<Surface> surface_of(void* texture, int32_t* format = nullptr)
{
    std::lock_guard lock(objects_mutex);
    const auto found = textures.find(texture);
    if (found == textures.end())
        return nullptr;
    if (format)
        *format = found->second->format;
    return found->second->surface;
}

void* add_texture(void* device, int32_t format, std::shared_ptr<Surface> surface)
{
    auto texture = std::make_unique<Texture>();
    texture->device = device;
    texture->format = format;
    texture->surface = std::move(surface);
    // The object's address is the handle, taken before the move empties the pointer. `textures`
    // owns the object from here on.
    void* key = texture.get();
    std::lock_guard lock(objects_mutex);
    textures.emplace(key, std::move(texture));
    return key;
}

// GL-map mutex held: the names this context left behind when their textures went.
void delete_orphans(OpenGLEncapsulation& gl, const void* context)
{
    const auto found = orphaned_views.find(context);
    if (found == orphaned_views.end())
        return;
    gl.DeleteTextures(GLsizei(found->second.size()), found->second.data());
    // Forgotten at once, because OpenGL may give the same names to new textures, which a second
    // deletion would destroy.
    orphaned_views.erase(found);
}

} // namespace

namespace shared_surfaces {

void* create_device()
{
    auto* device = new char(0); // only its address matters
    std::lock_guard lock(objects_mutex);
    devices.insert(device);
    return device;
}

void release_device(void* device)
{
    std::lock_guard lock(objects_mutex);
    // The erase tells whether the pointer was a live device, so an unknown or already released one
    // is not deleted.
    if (devices.erase(device))
        delete static_cast<char*>(device);
}

bool is_device(void* device)
{
    std::lock_guard lock(objects_mutex);
    return devices.count(device) != 0;
}

void* create_texture(void* device, uint32_t width, uint32_t height, int32_t format)
{
    // The limit of 16384 a side keeps a row to 65536 bytes and a surface to 1 GiB, and lets the
    // later casts to int and GLsizei hold the size.
    if (!is_device(device) || width == 0 || height == 0 || width > 16384 || height > 16384 ||
        (format != kMTLPixelFormatRGBA8Unorm && format != kMTLPixelFormatBGRA8Unorm))
        return nullptr;
    return add_texture(device, format, make_surface(width, height));
}

void release_texture(void* texture)
{
    // No context is known here, so the null `gl` sends the name of each view to its own context's
    // orphans.
    ReleaseMetalTexture(texture, nullptr, nullptr);
}

bool lock(void* texture, void** bytes, size_t* bytes_per_row)
{
    const auto surface = surface_of(texture);
    if (!surface || !bytes || !bytes_per_row)
        return false;
    // Held just long enough to set the mark. The pointer given out stays usable afterwards: the
    // byte count does not change, and CopyMetalTexture refuses a locked surface.
    std::lock_guard lock(surface->mutex);
    if (surface->locked)
        return false;
    surface->locked = true;
    *bytes = surface->bytes.data();
    *bytes_per_row = surface->bytes_per_row;
    return true;
}

bool unlock(void* texture)
{
    const auto surface = surface_of(texture);
    if (!surface)
        return false;
    std::lock_guard lock(surface->mutex);
    if (!surface->locked)
        return false;
    surface->locked = false;
    // Raised whether or not the client wrote anything, so views made before are uploaded again at
    // their next look-up.
    ++surface->generation;
    return true;
}

// Works for plain textures too. On failure the outputs keep their old values, unlike in
// GetMetalTextureProperties, which clears them first.
bool properties(void* texture, uint32_t* width, uint32_t* height, int32_t* format, size_t* bytes_per_row,
                uint32_t* id)
{
    int32_t kind = 0;
    const auto surface = surface_of(texture, &kind);
    if (!surface || !width || !height || !format || !bytes_per_row || !id)
        return false;
    *width = surface->width;
    *height = surface->height;
    *format = kind;
    *bytes_per_row = surface->bytes_per_row;
    *id = surface->id;
    return true;
}

} // namespace shared_surfaces

uint32_t TranslateMTLPixelFormatToIOSurfacePixelFormat(int32_t format)
{
    // 0 means the format cannot be shared: a BGRA8 texture can exist as a plain one but is refused
    // as a template.
    return format == kMTLPixelFormatRGBA8Unorm ? kSurfacePixelFormatRGBA : 0;
}

void* CreateMetalTextureWithIOSurface(void* device, void* template_texture)
{
    int32_t format = 0;
    const auto model = surface_of(template_texture, &format);
    if (!shared_surfaces::is_device(device) || !model ||
        TranslateMTLPixelFormatToIOSurfacePixelFormat(format) == 0)
        return nullptr;
    // Size and format come from the template, its picture does not: the new bytes start at zero.
    auto surface = make_surface(model->width, model->height);
    void* texture = add_texture(device, format, surface);
    std::lock_guard lock(_texture_to_surface_map_mutex);
    _texture_to_surface_map[texture] = std::move(surface);
    return texture;
}

// The address leaves both maps before the object is freed, since a new texture could get the same
// address and would then find the old one's views. A plain texture has no entry in either map and
// just loses its object.
void ReleaseMetalTexture(void* texture, OpenGLEncapsulation* gl, const void* context)
{
    {
        std::lock_guard lock(_texture_to_gl_map_mutex);
        for (auto it = _texture_to_gl_map.begin(); it != _texture_to_gl_map.end();) {
            if (it->first.first != texture) {
                ++it;
                continue;
            }
            // A name means something only in its own context; deleting another context's name
            // through this one could hit an unrelated texture.
            if (gl && it->first.second == context)
                gl->DeleteTextures(1, &it->second.name);
            else
                orphaned_views[it->first.second].push_back(it->second.name);
            it = _texture_to_gl_map.erase(it);
        }
    }
    {
        std::lock_guard lock(_texture_to_surface_map_mutex);
        _texture_to_surface_map.erase(texture);
    }
    std::lock_guard lock(objects_mutex);
    textures.erase(texture);
}

Results CopyMetalTexture(void* device, void* source, void* destination)
{
    if (!shared_surfaces::is_device(device))
        return Failure;
    int32_t from_format = 0, to_format = 0;
    const auto from = surface_of(source, &from_format);
    const auto to = surface_of(destination, &to_format);
    // The same surface on both sides must be refused before the locking below, which would
    // otherwise take one mutex twice.
    if (!from || !to || from == to || from->width != to->width || from->height != to->height ||
        from_format != to_format)
        return Failure;
    // Takes the two mutexes without deadlock even when another thread copies in the opposite
    // direction.
    std::scoped_lock lock(from->mutex, to->mutex);
    if (from->locked || to->locked)
        return Failure; // half-written bytes are no picture to copy, nor to copy over
    to->bytes = from->bytes;
    // Counts as a write, so the destination's views are refreshed just as after an unlock.
    ++to->generation;
    return Completion;
}

Results GetMetalTextureProperties(void* texture, int* width, int* height, PixelFormats* format)
{
    // Each output is cleared before the check that all three were given, so a failed call leaves
    // no stale value in those that were.
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    if (format)
        *format = PF_NONE;
    std::shared_ptr<Surface> surface;
    {
        std::lock_guard lock(_texture_to_surface_map_mutex);
        if (const auto found = _texture_to_surface_map.find(texture); found != _texture_to_surface_map.end())
            surface = found->second;
    }
    if (!surface || !width || !height || !format)
        return Failure;
    *width = int(surface->width);
    *height = int(surface->height);
    *format = PF_RGBA;
    return Completion;
}

unsigned GetGLTextureViewFromMetalTexture(void* texture, OpenGLEncapsulation& gl, const void* context)
{
    // This mutex and the view mutex are held to the end, because `surface` refers into the first
    // map and `view` into the second: a release on another thread has to wait.
    std::lock_guard surfaces(_texture_to_surface_map_mutex);
    const auto found = _texture_to_surface_map.find(texture);
    if (found == _texture_to_surface_map.end())
        return kNoTextureView;
    Surface& surface = *found->second;
    std::lock_guard views(_texture_to_gl_map_mutex);
    delete_orphans(gl, context);
    const auto key = std::make_pair(texture, context);
    auto view = _texture_to_gl_map.find(key);
    const bool made = view == _texture_to_gl_map.end();
    std::lock_guard bytes(surface.mutex);
    // A view uploaded at generation 3 is returned as it is until an unlock makes the number 4.
    // During a write the existing view is returned whatever the numbers say.
    if (!made && ((view->second.filled && view->second.generation == surface.generation) || surface.locked))
        return view->second.name; // unchanged, or being written: the last whole picture
    unsigned name = made ? 0 : view->second.name;
    // Errors left by earlier calls would be blamed on this upload, so they are read away first.
    // The limit of 16 ends the loop if the context keeps reporting errors.
    for (int drained = 0; drained < 16 && gl.GetError() != GL_NO_ERROR; ++drained) {
    }
    if (made)
        gl.GenTextures(1, &name);
    gl.BindTexture(GL_TEXTURE_RECTANGLE, name);
    gl.TexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The engine's rectangle programs exchange red and blue (the surfaces of the platform this
    // was first drawn for arrive as BGRA); sampling exchanges them first, so red stays red on
    // screen, while reads of the texture itself give the surface's own bytes.
    gl.TexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    gl.TexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_SWIZZLE_B, GL_RED);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // OpenGL counts this in pixels, hence the division by four.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, GLint(surface.bytes_per_row / 4));
    // The surface's bytes are RGBA in memory order: red stays red.
    // A view made while the client writes starts blank: it takes the bytes after the unlock.
    const bool filled = !surface.locked;
    // Takes memory only for a locked surface, whose own bytes must not be read while the client
    // writes them.
    const std::vector<unsigned char> blank(filled ? 0 : surface.bytes.size(), 0);
    gl.TexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, GLsizei(surface.width), GLsizei(surface.height), 0, GL_RGBA,
                  GL_UNSIGNED_BYTE, filled ? surface.bytes.data() : blank.data());
    // The row length is context state: left set, it would skew later uploads of other widths.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (gl.GetError() != GL_NO_ERROR) {
        // The entry goes together with the name, or the next look-up could hand out a deleted
        // texture; without it, that look-up starts afresh.
        gl.DeleteTextures(1, &name);
        if (!made)
            _texture_to_gl_map.erase(view);
        return kNoTextureView;
    }
    // A view made during a surface's first write is stored with generation 0 and `filled` false;
    // the unlock makes the number 1, and the next look-up uploads the bytes into the same name.
    _texture_to_gl_map[key] = View{name, surface.generation, filled};
    return name;
}

void DropTextureViewsOfContext(OpenGLEncapsulation& gl, const void* context)
{
    std::lock_guard views(_texture_to_gl_map_mutex);
    delete_orphans(gl, context);
    std::vector<unsigned> names;
    for (auto it = _texture_to_gl_map.begin(); it != _texture_to_gl_map.end();) {
        if (it->first.second != context) {
            ++it;
            continue;
        }
        // Gathered while the entries are erased, so that a single call deletes them all.
        names.push_back(it->second.name);
        it = _texture_to_gl_map.erase(it);
    }
    if (!names.empty())
        gl.DeleteTextures(GLsizei(names.size()), names.data());
}
