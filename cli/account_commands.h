#pragma once

#include "account/account_controller.h"
#include "net/kavro_id_login.h"
#include "service_commands.h"
#include "tunnel/pipe_backend.h"

#include <QStringList>

namespace kavro::cli {

// Whether `args` (after "account") is one of the command lines below, and its usage line.
bool accountArgsValid(const QStringList& args);
const char* accountUsageLine();

// `kavro account signin|status [--json]|sync|signout` over the app's own account controller
// (same secret store, so a session started in one is seen by the other). Gives the exit code;
// failures go to `err` as the controller's code and its user text.
QCoro::Task<int> runAccountCommand(PipeBackend& backend, ApiAccountController& account,
                                   QStringList args, Printer out, Printer err);

// The sign-in opener of a terminal: prints the address first (a machine without a browser
// opens it elsewhere), then asks the browser; the sign-in waits for the redirect either way.
KavroIdLogin::UrlOpener terminalOpener(Printer out, KavroIdLogin::UrlOpener browser);

// The status as a JSON object (snake_case members, null for what is unknown).
Json accountStatusJson(const AccountController& account);

} // namespace kavro::cli
