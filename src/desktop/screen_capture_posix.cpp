#include "desktop/screen_capture.h"

#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace kavro {
namespace {

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

void freeReply(void* reply) {
    std::free(reply);
}
void detachSegment(void* address) {
    shmdt(address);
}

// An X server reached from a Wayland session (XWayland) shows only its own X clients on the
// root window, not the desktop the user sees: reading it would be a blank photograph.
bool waylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display && *display;
}

// Only the usual little-endian 32-bit layout arrives as blue, green, red, fourth byte.
bool rootIsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool thirtyTwoBits = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth)
            thirtyTwoBits = f.data->bits_per_pixel == 32;
    if (!thirtyTwoBits)
        return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual)
                return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                       v.data->blue_mask == 0xff;
    return false;
}

// The server writes the picture straight into a segment both sides map: no socket copy.
// None when the server cannot attach it (another machine, no permission).
std::optional<ScreenShot> viaSharedMemory(xcb_connection_t* connection, xcb_window_t root,
                                          int width, int height) {
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
    if (!version)
        return std::nullopt;
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return std::nullopt;
    void* address = shmat(id, nullptr, 0);
    if (address ==
        reinterpret_cast<void*>(-1)) { // NOLINT(performance-no-int-to-ptr): shmat's failure value
        shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    PixelBuffer pixels(static_cast<std::uint8_t*>(address), PixelRelease{address, &detachSegment});
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    Reply<xcb_generic_error_t> attachError(
        xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0)));
    // Marked for removal once both sides hold it: it goes away with its last user.
    shmctl(id, IPC_RMID, nullptr);
    if (attachError)
        return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, root, 0, 0, std::uint16_t(width), std::uint16_t(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        &error));
    Reply<xcb_generic_error_t> imageError(error);
    xcb_shm_detach(connection, segment);
    xcb_flush(connection);
    if (!reply || imageError)
        return std::nullopt;
    return ScreenShot{width, height, std::move(pixels)};
}

// The plain request: the reply itself becomes the picture's buffer.
std::optional<ScreenShot> viaRequest(xcb_connection_t* connection, xcb_window_t root, int width,
                                     int height) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0,
                                          std::uint16_t(width), std::uint16_t(height), ~0u),
                            &error));
    Reply<xcb_generic_error_t> imageError(error);
    const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
    if (!reply || imageError || std::size_t(xcb_get_image_data_length(reply.get())) < size)
        return std::nullopt;
    std::uint8_t* data = xcb_get_image_data(reply.get());
    return ScreenShot{width, height, PixelBuffer(data, PixelRelease{reply.release(), &freeReply})};
}

} // namespace

std::optional<ScreenShot> captureX11Root(X11Transfer transfer) {
    if (waylandSession())
        return std::nullopt;
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return std::nullopt;
    const xcb_screen_t* screen = screens.data;
    // The root window spans every monitor, the areas between them included.
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    if (width <= 0 || height <= 0 || !rootIsBgrx(setup, screen))
        return std::nullopt;
    if (transfer == X11Transfer::sharedMemoryWhereOffered &&
        xcb_get_extension_data(connection.get(), &xcb_shm_id)->present) {
        if (auto shot = viaSharedMemory(connection.get(), screen->root, width, height))
            return shot;
    }
    return viaRequest(connection.get(), screen->root, width, height);
}

std::optional<ScreenShot> captureScreen() {
    return captureX11Root(X11Transfer::sharedMemoryWhereOffered);
}

} // namespace kavro
