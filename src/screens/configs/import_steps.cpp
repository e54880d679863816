#include "screens/configs/import_steps.h"

#include "awg/conf.h"
#include "awg/vpn_url.h"
#include "core/l10n.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace kavro {

namespace {

ConfigIssue issue(const QString& ru, const QString& en) {
    return ConfigIssue{kavro::tr(ru, en), false};
}

ConfigIssue unreadable() {
    return issue(QStringLiteral("Не удалось прочитать файл"),
                 QStringLiteral("Could not read the file"));
}

ConfigIssue notText() {
    return issue(
        QStringLiteral("Файл не похож на конфигурацию: он слишком большой или не текстовый"),
        QStringLiteral("This does not look like a config: the file is too large or not text"));
}

} // namespace

std::variant<QString, ConfigIssue> readConfigFile(const QString& path, const QString& fileName) {
    if (!fileName.toLower().endsWith(QLatin1String(".conf")))
        return issue(QStringLiteral("Нужен файл конфигурации с расширением .conf"),
                     QStringLiteral("Choose a configuration file with the .conf extension"));
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return unreadable();
    if (info.size() > kMaxConfigFileBytes)
        return notText();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable();
    // One byte past the limit tells a file that grew after the size check.
    const QByteArray bytes = file.read(kMaxConfigFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return unreadable();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (bytes.size() > kMaxConfigFileBytes || decoder.hasError())
        return notText();
    return text;
}

bool looksLikeConfig(const QString& trimmed) {
    return trimmed.toLower().startsWith(QLatin1String("vpn://")) ||
           trimmed.contains(QLatin1String("[Interface]"));
}

std::variant<QString, ConfigIssue> pastedConfig(const QString& clipboard) {
    QString text = clipboard.trimmed();
    if (text.isEmpty())
        return issue(QStringLiteral("В буфере обмена пусто. Скопируйте ключ vpn:// и повторите"),
                     QStringLiteral("The clipboard is empty. Copy a vpn:// key and try again"));
    if (!looksLikeConfig(text))
        return issue(QStringLiteral("В буфере нет ключа vpn:// или текста конфигурации"),
                     QStringLiteral("The clipboard has no vpn:// key or config text"));
    return text;
}

std::variant<AwgConf, ConfigIssue> checkedConfig(const QString& text) {
    try {
        QString confText = text;
        if (text.trimmed().toLower().startsWith(QLatin1String("vpn://")))
            confText = QString::fromStdString(decodeVpnUrl(text.toStdString()));
        if (hasScripts(confText))
            return scriptsIssue();
        return parseConf(confText.toStdString());
    } catch (const AwgConfError& e) {
        return issueFromParse(e);
    }
}

} // namespace kavro
