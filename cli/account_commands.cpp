#include "account_commands.h"

#include "account/account_texts.h"
#include "cli_io.h"
#include "core/l10n.h"
#include "tunnel/models.h"

namespace kavro::cli {

namespace {

constexpr const char* kUsageLine = "usage: kavro account signin|status [--json]|sync|signout";

std::string text(const QString& s) {
    return s.toStdString();
}

// "code: the user's text", as the screens would show it.
std::string failureLine(const QString& code) {
    QString shown = accountErrorText(code).value_or(
        kavro::tr("Вход отменён", "Sign-in cancelled")); // only "cancelled" has no screen line
    return text(code + QStringLiteral(": ") + shown);
}

QString statusName(AccountStatus status) {
    switch (status) {
    case AccountStatus::unknown:
        return QStringLiteral("unknown");
    case AccountStatus::signedOut:
        return QStringLiteral("signed_out");
    case AccountStatus::signingIn:
        return QStringLiteral("signing_in");
    case AccountStatus::signedIn:
        return QStringLiteral("signed_in");
    }
    return QStringLiteral("unknown");
}

QString userLine(const UserInfo& user) {
    QString line = user.displayName.value_or(user.email.value_or(user.id));
    if (user.email && user.displayName && *user.email != *user.displayName)
        line += QStringLiteral(" <") + *user.email + QLatin1Char('>');
    return line;
}

void printStatus(const AccountController& account, Printer out) {
    const bool in = account.status() == AccountStatus::signedIn;
    out(in ? "Signed in" : "Signed out");
    if (!in)
        return;
    if (auto user = account.user())
        out("User: " + text(userLine(*user)));
    if (account.error()) {
        // The server did not answer this time: what the plan is cannot be told.
        out("Plan and devices: unknown (the server did not answer)");
        return;
    }
    if (auto sub = account.subscription()) {
        out("Plan: " + text(sub->planTitle.isEmpty() ? QStringLiteral("-") : sub->planTitle) +
            " (" + text(sub->status) + ")");
        if (sub->active())
            out("Days left: " + std::to_string(sub->daysLeft));
        if (sub->expiresAt)
            out("Valid until: " + text(accountDateText(*sub->expiresAt)));
    } else {
        out("Plan: none");
    }
    out("Devices: " + std::to_string(account.slotsUsed()) + " of " +
        std::to_string(account.slotsTotal()));
}

// 0 when the controller ended without an error; else the failure goes to `err`.
int outcome(const AccountController& account, Printer err) {
    if (!account.error())
        return 0;
    err(failureLine(*account.error()));
    return kFailed;
}

} // namespace

Json accountStatusJson(const AccountController& account) {
    Json j = Json::object();
    j["status"] = sstr(statusName(account.status()));
    Json user = nullptr;
    if (auto u = account.user()) {
        user = Json::object();
        user["id"] = sstr(u->id);
        user["email"] = textOrNull(u->email);
        user["display_name"] = textOrNull(u->displayName);
    }
    j["user"] = user;
    Json sub = nullptr;
    if (auto s = account.subscription()) {
        sub = Json::object();
        sub["status"] = sstr(s->status);
        sub["plan"] = sstr(s->planTitle);
        sub["days_left"] = s->daysLeft;
        sub["expiring_soon"] = s->expiringSoon();
        sub["expires_at"] = dateOrNull(s->expiresAt);
    }
    j["subscription"] = sub;
    j["slots_used"] = account.slotsUsed();
    j["slots_total"] = account.slotsTotal();
    j["error"] = textOrNull(account.error());
    return j;
}

KavroIdLogin::UrlOpener terminalOpener(Printer out, KavroIdLogin::UrlOpener browser) {
    return [out, browser](QUrl uri) -> QCoro::Task<bool> {
        out("Open this address in a browser to sign in with Kavro ID:");
        out(uri.toEncoded().toStdString());
        if (browser) {
            try {
                co_await browser(uri);
            } catch (...) {
                // No browser here: the printed address is the way in.
            }
        }
        co_return true;
    };
}

bool accountArgsValid(const QStringList& args) {
    const QString command = args.value(0);
    const bool json = args.size() == 2 && args[1] == QLatin1String("--json") &&
                      command == QLatin1String("status");
    const QStringList known = {"signin", "status", "sync", "signout"};
    return known.contains(command) && (args.size() == 1 || json);
}

const char* accountUsageLine() {
    return kUsageLine;
}

QCoro::Task<int> runAccountCommand(PipeBackend& backend, ApiAccountController& account,
                                   QStringList args, Printer out, Printer err) {
    const QString command = args.value(0);
    const bool json = args.size() == 2;
    if (!accountArgsValid(args)) {
        err(kUsageLine);
        co_return kUsage;
    }
    try {
        if (!backend.connected())
            co_await backend.start();
    } catch (const BackendException&) {
        // The account can still be read and signed out of; the service's part fails on its own.
    }
    co_await account.init();

    if (command == QLatin1String("status")) {
        if (json)
            out(accountStatusJson(account).dump(-1, ' ', false, Json::error_handler_t::replace));
        else
            printStatus(account, out);
        co_return outcome(account, err);
    }
    if (command == QLatin1String("signin")) {
        if (account.status() != AccountStatus::signedIn)
            co_await account.signIn();
        if (account.status() != AccountStatus::signedIn) {
            err(failureLine(account.error().value_or(QStringLiteral("unknown"))));
            co_return kFailed;
        }
        printStatus(account, out);
        co_return outcome(account, err);
    }
    if (command == QLatin1String("sync")) {
        if (account.status() != AccountStatus::signedIn) {
            err(failureLine(account.error().value_or(QStringLiteral("not_signed_in"))));
            co_return kFailed;
        }
        // Restoring the session ran the sync already (as at the app's start).
        printStatus(account, out);
        co_return outcome(account, err);
    }
    co_await account.signOut();
    out("Signed out");
    co_return 0;
}

} // namespace kavro::cli
