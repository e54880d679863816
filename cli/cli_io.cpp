#include "cli_io.h"

#include <QFile>
#include <cstdio>

namespace kavro::cli {

QString usageText() {
    return QStringLiteral(
        "usage: kavro <command> [arguments]\n"
        "\n"
        "Configurations:\n"
        "  check FILE|-          vet a .conf file, config text or vpn:// key; prints JSON\n"
        "  decode KEY|-          print the configuration inside a vpn:// key\n"
        "\n"
        "Tunnel service (results as JSON lines; errors as code: message):\n"
        "  status                the tunnel's state\n"
        "  list                  stored configurations\n"
        "  import FILE|- [--name NAME]   store a .conf file, config text or vpn:// key\n"
        "  connect [ID]          connect (the first configuration without ID) and follow it\n"
        "  disconnect            disconnect and follow it\n"
        "  ping [ID...]          ping configurations (all without IDs)\n"
        "  watch                 print the service's events as they come\n"
        "  killswitch on|off|status   block all traffic outside the VPN from the next connect\n"
        "                        until your disconnect (services that offer it)\n"
        "\n"
        "Kavro ID account (the app's own session; errors as code: text):\n"
        "  account signin        sign in through the browser (the address is printed too)\n"
        "  account status [--json]   signed in or not, user, plan, days left, device slots\n"
        "  account sync          refresh the account and its configurations in the service\n"
        "  account signout       sign out and remove the account's configurations\n"
        "\n"
        "KAVRO_API_BASE and KAVRO_OIDC_ISSUER point at another account server and identity\n"
        "provider (plain http:// only for this computer's own addresses).\n");
}

int usageError(const QString& problem) {
    std::fprintf(stderr, "kavro: %s\n\n%s", problem.toLocal8Bit().constData(),
                 usageText().toLocal8Bit().constData());
    return kUsage;
}

int failWith(const QString& message) {
    std::fprintf(stderr, "kavro: %s\n", message.toLocal8Bit().constData());
    return kFailed;
}

std::optional<QByteArray> readInput(const QString& pathOrDash) {
    QFile file;
    const bool ok = pathOrDash == QLatin1String("-")
                        ? file.open(stdin, QIODevice::ReadOnly)
                        : (file.setFileName(pathOrDash), file.open(QIODevice::ReadOnly));
    if (!ok)
        return std::nullopt;
    return file.readAll();
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printRaw(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string trimmedUtf8(const std::string& s) {
    return QString::fromStdString(s).trimmed().toStdString();
}

} // namespace kavro::cli
