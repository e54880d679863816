#pragma once

#include "account/account_models.h"
#include "awg/types.h"
#include "ui/dialogs.h"

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;

namespace kavro {

class KButton;
class KChoiceChip;
class KTextField;

// The computer's host name as the system reports it; none when it cannot be read. A seam:
// tests install their own, an empty function restores the system's.
using HostNameSource = std::function<std::optional<QString>()>;
void setHostNameSource(HostNameSource source);
std::optional<QString> currentHostName();

// "Add this configuration?": protocol, server and address of a parsed configuration and an
// optional name. Closes with the trimmed name (a QString, possibly empty).
class PreviewDialog : public QWidget {
    Q_OBJECT
public:
    PreviewDialog(const AwgConf& conf, KDialogHandle handle, QWidget* parent = nullptr);
    KTextField* nameField() const { return _name; }
    KButton* addButton() const { return _add; }
    KButton* cancelButton() const { return _cancel; }

private:
    KDialogHandle _handle;
    KTextField* _name;
    KButton* _cancel;
    KButton* _add;
};

// What the new-config dialog closes with.
struct NewConfigChoice {
    std::optional<QString> country;
    QString name;
};

// "New config for this computer": a server country (or any) and a device name. Closes with a
// QVariantMap {"country": code or absent, "name": trimmed name}.
class NewConfigDialog : public QWidget {
    Q_OBJECT
public:
    NewConfigDialog(const CountryMap& countries, KDialogHandle handle, QWidget* parent = nullptr);
    std::optional<QString> selected() const { return _selected; }
    KTextField* nameField() const { return _name; }
    KButton* createButton() const { return _create; }
    QList<KChoiceChip*> chips() const { return _chips; }
    void select(std::optional<QString> code);
    void _submit();

    static std::optional<NewConfigChoice> choiceFrom(const std::optional<QVariant>& value);

private:
    KDialogHandle _handle;
    std::optional<QString> _selected;
    QList<KChoiceChip*> _chips;
    QStringList _codes; // parallel to _chips; "" is "Any"
    KTextField* _name;
    KButton* _create;
};

} // namespace kavro
