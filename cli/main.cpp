#include "account_commands.h"
#include "check_commands.h"
#include "cli_io.h"
#include "service_commands.h"

#include "core/app_paths.h"
#include "core/app_settings.h"

#include <QCoreApplication>
#include <QLocale>
#include <cstdio>

using namespace kavro::cli;

namespace {

void failWithText(const std::string& e) {
    failWith(QString::fromStdString(e));
}

// Runs one command on the event loop to its end; what it gives is the exit code.
int runToEnd(QCoreApplication& app, QCoro::Task<int> task) {
    int code = kFailed;
    bool done = false;
    QCoro::connect(std::move(task), &app, [&](int result) {
        code = result;
        done = true;
        app.quit();
    });
    // A command that ends before its first wait (a wrong command line) has already quit, and a
    // quit before exec() is lost.
    if (!done)
        app.exec();
    return code;
}

} // namespace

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
    if (isServiceCommand(command)) {
        if (const std::optional<QString> problem = serviceCommandMisuse(command, args))
            return usageError(*problem);
        // Always the fixed service address: nothing a user can set points us elsewhere.
        kavro::PipeBackend backend(kavro::PipeBackend::defaultTarget());
        return runToEnd(app, runServiceCommand(backend, command, args, printLine, failWithText));
    }
    if (command == QLatin1String("account")) {
        if (!accountArgsValid(args)) {
            std::fprintf(stderr, "%s\n", accountUsageLine());
            return kUsage;
        }
        // The app's own data folder, settings and secret store: one session for both.
        kavro::AppPaths::init();
        kavro::AppSettings::instance()->load(QLocale::system().name());
        kavro::PipeBackend backend(kavro::PipeBackend::defaultTarget());
        auto* login = new kavro::KavroIdLogin(
            kavro::ApiAccountController::configuredIssuer(),
            terminalOpener(printLine, kavro::KavroIdLogin::defaultOpener()));
        kavro::ApiAccountController account(
            &backend, kavro::ApiAccountController::configuredBaseUrl(), nullptr, login);
        return runToEnd(app, runAccountCommand(backend, account, args, printLine, failWithText));
    }
    return usageError(QStringLiteral("unknown command \"%1\"").arg(command));
}
