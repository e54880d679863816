#include "desktop/screen_qr.h"

namespace kavro {

// No capture on this platform yet: the import panel tells the user so.
QCoro::Task<ScreenQrResult> scanScreenQr() {
    co_return ScreenQrResult::unsupported();
}

} // namespace kavro
