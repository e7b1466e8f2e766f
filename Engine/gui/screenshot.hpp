#pragma once
// Screenshots of the window: the current OpenGL read buffer to a PNG file.
#include <string>

namespace eng::gui {

// Reads width x height pixels from the bound framebuffer's read buffer (origin lower left) and
// writes them top row first as an RGB PNG. False with a reason in error when reading or writing
// fails. Main thread, with the window's GL context current.
bool WriteFramebufferPng(const std::string& path, int width, int height, std::string& error);

}  // namespace eng::gui
