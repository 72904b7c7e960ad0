#pragma once
// What the in-process library hands a new window: the client's OpenGL context and Metal device
// (either may be empty) and whether the client draws the passes itself.
struct WindowShareParams {
    void* gl_context = nullptr;
    void* metal_device = nullptr;
    bool client_driven = false;
};
