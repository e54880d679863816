#pragma once

#include "ui/dialogs.h"

#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QHBoxLayout;

namespace kavro {

class DetailRow;
class FlagCircle;
class KBadge;
class KButton;
class KIconButton;
class KTextField;

// Opens one configuration's details: a bottom sheet on phones, a 520-wide dialog otherwise.
// Completes when they close.
QCoro::Task<> showConfigDetails(QWidget* context, QString configId);

// Rename, a one-off ping check and delete for one configuration, looked up by id on every
// redraw so the details always show what the service stores.
class ConfigDetails : public QWidget {
    Q_OBJECT
public:
    ConfigDetails(QString configId, KDialogHandle handle, QWidget* parent = nullptr);

    bool editing() const { return _editing; }
    bool checking() const { return _checking; }
    bool busy() const { return _busy; }
    std::optional<QString> errorLine() const { return _error; }
    // Whether the configuration is still stored (the details shrink to a blank space if not).
    bool present() const { return _present; }

    void startEditing();
    void cancelEditing();
    QCoro::Task<> _rename();
    QCoro::Task<> _check();
    QCoro::Task<> _delete();

protected:
    void changeEvent(QEvent* e) override;

private:
    void _render();
    QString _responseText() const;

    QString _id;
    KDialogHandle _handle;
    bool _editing = false;
    bool _checking = false;
    bool _busy = false;
    std::optional<int> _checkResult;
    bool _checked = false;
    std::optional<QString> _error;
    bool _present = true;

    QWidget* _body;
    FlagCircle* _flag;
    QWidget* _nameBlock;
    QLabel* _name;
    KBadge* _version;
    KBadge* _connected;
    KIconButton* _pencil;
    QWidget* _editBlock;
    KTextField* _field;
    KButton* _save;
    KIconButton* _cancel;
    QLabel* _warning;
    DetailRow* _server;
    DetailRow* _country;
    DetailRow* _protocol;
    DetailRow* _term;
    DetailRow* _source;
    DetailRow* _address;
    DetailRow* _response;
    QLabel* _errorLabel;
    KButton* _checkButton;
    KButton* _deleteButton;
    KButton* _closeButton;
};

} // namespace kavro
