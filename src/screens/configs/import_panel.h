#pragma once

#include "desktop/screen_qr.h"
#include "screens/configs/config_issues.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace kavro {

class DropZone;
class GlassPanel;

// The system's file-open dialog, reached through a seam so tests can answer it: given the
// parent and the title, the chosen file's path or none when cancelled.
using FileChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)>;
void setFileChooser(FileChooser chooser); // an empty function restores the system dialog
// The screen scan, a seam for tests of the panel; empty restores the real one.
using QrScanner = std::function<QCoro::Task<ScreenQrResult>()>;
void setQrScanner(QrScanner scanner);

// Every way of adding a configuration: a file chosen or dropped, a key or text pasted, a QR
// code on the screen, a new configuration on the Kavro ID account. At most one action runs at
// a time; problems go to the owner through `onIssue` (none takes the shown one away).
class ImportPanel : public QWidget {
    Q_OBJECT
public:
    using IssueHandler = std::function<void(std::optional<ConfigIssue>)>;
    enum class Layout { none, firstRun, phone, desktop };

    ImportPanel(bool firstRun, IssueHandler onIssue, QWidget* parent = nullptr);

    std::optional<QString> busyTag() const { return _busy; }
    bool dragHover() const { return _dragHover; }
    Layout layoutMode() const { return _layout; }
    // The button of an action ("file", "paste", "qr", "id"), if the layout has one.
    QAbstractButton* button(const QString& tag) const;

    QCoro::Task<> _pick();
    QCoro::Task<> _drop(QList<QUrl> urls);
    QCoro::Task<> _paste();
    QCoro::Task<> _qr();
    QCoro::Task<> _kavroId();
    QCoro::Task<> _signInOnly();

    // Runs one action's body, a member function given its arguments, under its busy tag.
    template <typename... Params, typename... Args>
    QCoro::Task<> _guard(const char* tag, QCoro::Task<> (ImportPanel::*action)(Params...),
                         Args... args);
    QCoro::Task<> _readPath(QString path, QString fileName);
    QCoro::Task<> _fromFile(QString fileName, QString text);
    QCoro::Task<> _import(QString text, std::optional<QString> name = std::nullopt,
                          bool preview = false);

    void setDragHover(bool hover);

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    struct ActionButton {
        QAbstractButton* button;
        QString tag;
        std::function<void()> run;
    };

    Layout _wantedLayout() const;
    void _issue(std::optional<ConfigIssue> issue);
    void _issue(const QString& ru, const QString& en);
    void _render();
    void _build(Layout layout);
    QWidget* _buildFirstRun();
    QWidget* _buildPhone();
    QWidget* _buildDesktop();
    void _refreshButtons();
    QCoro::Task<> _pickBody();
    QCoro::Task<> _pasteBody();
    QCoro::Task<> _qrBody();
    QCoro::Task<> _signInBody();
    QCoro::Task<> _kavroIdBody();
    void _retranslate();
    ActionButton _action(QAbstractButton* button, const QString& tag, std::function<void()> run,
                         const QString& objectName);

    bool _firstRun;
    IssueHandler _onIssue;
    std::optional<QString> _busy;
    bool _dragHover = false;
    Layout _layout = Layout::none;

    QVBoxLayout* _outer;
    QWidget* _content = nullptr;
    QLabel* _title = nullptr;
    QLabel* _dropTitle = nullptr;
    QLabel* _dropHint = nullptr;
    DropZone* _dropZone = nullptr;
    QList<ActionButton> _buttons;
};

} // namespace kavro
