#include "text_rules.h"

#include <QHostAddress>

namespace kavro {

namespace {

bool forbidden(char32_t c, bool multiLine) {
    if (c == '\t' || c == '\n' || c == '\r')
        return !multiLine;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true; // C0, DEL, C1
    if (c == 0x2028 || c == 0x2029)
        return true; // line and paragraph separators
    if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
        return true; // bidi embeddings, overrides and isolates
    return false;
}

} // namespace

std::optional<int> forbiddenCharLine(const QString& text, bool multiLine) {
    int line = 1;
    for (char32_t c : text.toUcs4()) {
        if (forbidden(c, multiLine))
            return line;
        if (c == '\n')
            ++line;
    }
    return std::nullopt;
}

std::optional<QString> nameProblem(const QString& name, int maxLength) {
    if (name.trimmed().isEmpty())
        return QStringLiteral("must not be empty");
    if (name.toUcs4().size() > maxLength)
        return QStringLiteral("longer than %1 characters").arg(maxLength);
    if (forbiddenCharLine(name, false))
        return QStringLiteral("contains a control or direction-override character");
    return std::nullopt;
}

bool isAddress(const QString& text) {
    QHostAddress address;
    // setAddress also takes scoped and bracketed forms; a driver wants the plain one.
    return !text.contains(QLatin1Char('%')) && !text.contains(QLatin1Char('[')) &&
           address.setAddress(text);
}

} // namespace kavro
