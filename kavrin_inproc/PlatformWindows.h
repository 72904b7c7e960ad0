#pragma once
// How the library's windows are made: a window sharing the client's OpenGL context draws
// through a context of the client's own API. Implemented by the platform folder.
namespace kavrin_interop {

// Installs the composition root's window maker for in-process windows (after its own).
void install_window_maker();

} // namespace kavrin_interop
