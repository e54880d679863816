#pragma once

#include <QFunctionPointer>
#include <QString>

namespace kavro {

// A function of a module beside the program. The module is loaded and kept for the rest of the
// run; nullptr when it or the function is missing, with the reason in the error log under `tag`.
QFunctionPointer moduleFunction(const char* file, const char* symbol, const QString& tag);

} // namespace kavro
