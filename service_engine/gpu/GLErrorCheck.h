#pragma once
// Draining and logging of the OpenGL error state after a GL step. Thread: the thread on which
// the GL context is current; no state of its own.
#include <string>

// Reads every pending GL error of the current context and logs each at Error as
// "GL_<name> - <file>:<line>"; returns the last message, empty when there was none.
std::string _CheckGLError(const char* file, int line);
// Writes `text` to the process logger at Error.
void log_gl_error(const std::string& text);
