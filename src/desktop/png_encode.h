#pragma once

#include "desktop/installed_apps.h"

#include <QByteArray>

namespace kavro {

// A program icon as a PNG file (8-bit RGBA, the same pixels); empty when the icon is. Written
// here rather than by Qt, which loads every image plugin it has to find a PNG writer.
QByteArray encodePng(const IconPixels& icon);

} // namespace kavro
