/*
 * Copies the framebuffer into a memory buffer and hands it to the PNG encoder, stopping at the
 * first step that fails.
 */
#include "Engine/gui/screenshot.hpp"

#include <GL/gl.h>
#include <stb/stb_image_write.h>

#include <vector>

namespace eng::gui {

bool WriteFramebufferPng(const std::string& path, int width, int height, std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "nothing to capture: the window has no size";
        return false;
    }
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // Rows must be unpadded to fit the buffer: at the default alignment of 4, a width of 5 takes
    // 16 bytes per row, not 15.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
        error = "glReadPixels failed with GL error " + std::to_string(e);
        return false;
    }
    // OpenGL's rows start at the bottom, a PNG's at the top.
    stbi_flip_vertically_on_write(1);
    const int ok = stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3);
    // The flip setting is global to stb_image_write, so it is reset even after a failed write.
    stbi_flip_vertically_on_write(0);
    if (!ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace eng::gui
