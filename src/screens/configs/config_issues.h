#pragma once

#include "awg/types.h"
#include "tunnel/backend_exception.h"

#include <QString>
#include <optional>

namespace kavro {

// One localised message for any problem with adding a configuration.
struct ConfigIssue {
    QString message;
    bool needsAccount = false; // the remedy lies in the user's account (plan, device slots)

    bool operator==(const ConfigIssue&) const = default;
};

ConfigIssue issueFromParse(const AwgConfError& error);
ConfigIssue issueFromBackend(const BackendException& exception);
std::optional<ConfigIssue> issueFromAccount(const QString& code); // none for "cancelled"

// A PostUp/PreUp/PostDown/PreDown line, wherever it stands; commented-out hooks don't count.
bool hasScripts(QStringView text);
ConfigIssue scriptsIssue();
// A name the service refuses (too long, control characters): trying again cannot help.
QString invalidNameText();
// What a failed rename says, by the service's error code.
QString renameFailureText(const QString& code);

} // namespace kavro
