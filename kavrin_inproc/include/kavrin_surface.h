/*
 * Shared-surface devices and textures for libkavrin_inproc: CPU-backed surfaces that a window
 * made with instance_window_metal reads through OpenGL, the counterpart of a Metal device and
 * IOSurface-backed textures.
 *
 * Formats use the device codes: 70 RGBA8 (the only one that can be shared), 80 BGRA8.
 * A plain texture from kavrin_surface_texture_create is a model for
 * create_metal_texture_with_iosurface, or a source for copy_metal_texture. Write a texture's
 * bytes between lock and unlock (bytes in RGBA order, rows bytes_per_row apart); the windows
 * upload them again before their next draw.
 */
#ifndef KAVRIN_SURFACE_H
#define KAVRIN_SURFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRIN_SURFACE_RGBA8 70
#define KAVRIN_SURFACE_BGRA8 80

void* kavrin_surface_device_create(void);
void kavrin_surface_device_release(void* device);
/* Null for an unknown device, a side of 0 or above 16384, or another format. */
void* kavrin_surface_texture_create(void* device, uint32_t width, uint32_t height, int32_t format);
/* Plain textures only; a shared texture goes back through release_metal_texture. */
void kavrin_surface_texture_release(void* texture);
/* False when the texture is unknown or already locked. */
bool kavrin_surface_texture_lock(void* texture, void** bytes, size_t* bytes_per_row);
bool kavrin_surface_texture_unlock(void* texture);
bool kavrin_surface_texture_properties(void* texture, uint32_t* width, uint32_t* height, int32_t* format,
                                       size_t* bytes_per_row, uint32_t* id);

#ifdef __cplusplus
}
#endif

#endif
