#pragma once
// The abstract GPU data buffer (the renderer's shader storage buffer).
// Thread: the render thread; its last reference must be dropped there.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(unsigned size) : size_(size) {}
    virtual ~Buffer() = default;
    // Points at the native object (for OpenGL the 32-bit buffer name).
    virtual void* NativeHandle() = 0;
    unsigned Size() const { return size_; }

protected:
    unsigned size_ = 0; // bytes
};
