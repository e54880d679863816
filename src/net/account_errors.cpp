/*
 * Composes the text of both exceptions once, at construction, so what() can return a pointer that
 * stays valid as long as the unchanged exception.
 */
#include "net/account_errors.h"

namespace kavro {

ApiException::ApiException(QString code, QString message, std::optional<int> status)
    : code(std::move(code)), message(std::move(message)), status(status) {
    // The parameters are already moved from, so the text reads the members through this->.
    QString text = QStringLiteral("ApiException(") + this->code;
    if (this->status)
        text += QStringLiteral(", ") + QString::number(*this->status);
    text += QStringLiteral("): ") + this->message;
    _text = text.toStdString();
}

LoginException::LoginException(QString code, QString detail)
    : code(std::move(code)), detail(std::move(detail)),
      _text(QStringLiteral("LoginException(%1): %2").arg(this->code, this->detail).toStdString()) {}

} // namespace kavro
