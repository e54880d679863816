#include "check_commands.h"
#include "cli_io.h"

#include <QCoreApplication>
#include <cstdio>

using namespace kavro::cli;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString command = args.takeFirst();
    if (command == QLatin1String("-h") || command == QLatin1String("--help") ||
        command == QLatin1String("help")) {
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (command == QLatin1String("check"))
        return runCheck(args);
    if (command == QLatin1String("decode"))
        return runDecode(args);
    return usageError(QStringLiteral("unknown command \"%1\"").arg(command));
}
