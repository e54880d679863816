#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kavro {

// Frees a capture's pixels the way they were obtained (heap array, X reply, shared memory),
// so the picture reaches the decoder without one more copy of many megabytes.
struct PixelRelease {
    void* owner = nullptr;
    void (*release)(void* owner) = nullptr;
    void operator()(std::uint8_t*) const {
        if (release)
            release(owner);
    }
};
using PixelBuffer = std::unique_ptr<std::uint8_t[], PixelRelease>;

// A heap buffer of `size` bytes, left uninitialised: the capture overwrites all of it.
PixelBuffer allocatePixels(std::size_t size);

// One photograph of the whole desktop, every monitor and the gaps between them: width × height
// pixels, rows from top to bottom, each pixel the bytes blue, green, red and a fourth byte
// that no result depends on.
struct ScreenShot {
    int width = 0;
    int height = 0;
    PixelBuffer pixels;
};

// Captures the desktop on the calling thread; none when the screen cannot be read.
std::optional<ScreenShot> captureScreen();

#ifndef _WIN32
// How the X server hands over the root window's pixels.
enum class X11Transfer {
    sharedMemoryWhereOffered, // MIT-SHM when the server offers it, else a plain request
    plainRequest,             // always the plain GetImage reply over the socket
};

// The X11 root window of the display in DISPLAY; captureScreen() uses shared memory where
// offered. None without an X server, in a Wayland session, or for a pixel layout other than
// 32 bits per pixel with 8-bit red, green and blue.
std::optional<ScreenShot> captureX11Root(X11Transfer transfer);
#endif

} // namespace kavro
