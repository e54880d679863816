#pragma once

#include "tunnel/models.h"
#include "ui/dialogs.h"
#include "ui/glass_panel.h"

#include <QAbstractButton>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace kavro {

class KButton;
class Tween;

// The configuration the picker names and highlights: the active one, else (automatic choice
// on) the fastest or the selected one, else the selected one.
std::optional<ConfigMeta> shownConfig();

// The two actions of every row. `done` collapses the panel or closes the sheet.
QCoro::Task<> chooseConfig(ConfigMeta config, std::function<void()> done);
QCoro::Task<> chooseAuto(std::function<void()> done);

// Phone: fresh round-trip times are requested, then the list opens as a modal bottom sheet.
QCoro::Task<> showConfigSheet(QWidget* context);

// The round badge leading every row: a country code, "··" without one, or the auto lightning.
class CountryCircle : public QWidget {
    Q_OBJECT
public:
    explicit CountryCircle(std::optional<QString> country = std::nullopt, bool isAuto = false,
                           int size = 40, QWidget* parent = nullptr);
    static QString badgeText(const std::optional<QString>& country);
    static void paint(QPainter& p, const QRectF& rect, const std::optional<QString>& country,
                      bool isAuto);
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QString> _country;
    bool _auto;
    int _size;
};

// One picker row, announced as a single button with its selected state.
class ConfigRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class Trailing { none, text, chevron };

    struct Content {
        std::optional<QString> country = std::nullopt;
        bool isAuto = false;
        QString title = {};
        QString subtitle = {};
        Trailing trailing = Trailing::none;
        QString trailingText = {};
        bool selected = false;
        std::optional<QString> prefix = std::nullopt; // accessibility prefix
        bool operator==(const Content&) const = default;
    };

    explicit ConfigRow(std::function<void()> onTap, QWidget* parent = nullptr);
    void setContent(const Content& content);
    const Content& content() const { return _content; }
    bool isSelected() const { return _content.selected; }
    // The chevron's turn: 0 closed, 1 half a turn (open).
    void setChevronOpen(bool open);
    qreal chevronTurn() const;
    static QString accessibilityText(const Content& content);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void nextCheckState() override {} // the settings decide what is selected

private:
    Content _content;
    std::function<void()> _onTap;
    bool _hovered = false;
    Tween* _chevron;
};

// The rows of the auto choice and of every configuration, kept in step with the controller.
class ConfigList : public QWidget {
    Q_OBJECT
public:
    explicit ConfigList(std::function<void()> done, QWidget* parent = nullptr);
    void refresh();
    ConfigRow* autoRow() const { return _auto; }
    QList<ConfigRow*> rows() const { return _rows; }

private:
    std::function<void()> _done;
    QVBoxLayout* _column;
    ConfigRow* _auto;
    QList<ConfigRow*> _rows;
    QStringList _ids;
};

// Desktop: the current choice on top, the list under it while open.
class ConfigPicker : public GlassPanel {
    Q_OBJECT
public:
    ConfigPicker(bool open, std::function<void()> onToggle, QWidget* parent = nullptr);
    void setOpen(bool open);
    bool isOpen() const { return _open; }
    void setPhone(bool phone);
    void refresh();
    ConfigRow* currentRow() const { return _current; }
    ConfigList* list() const { return _list; }

private:
    bool _open;
    std::function<void()> _onToggle;
    ConfigRow* _current;
    QWidget* _divider;
    ConfigList* _list;
};

// Phone: the sheet's content; follows the controller and the settings while open.
class ConfigSheet : public QWidget {
    Q_OBJECT
public:
    explicit ConfigSheet(KDialogHandle handle, QWidget* parent = nullptr);
    void refresh();
    ConfigList* list() const { return _list; }

protected:
    void changeEvent(QEvent* e) override;

private:
    KDialogHandle _handle;
    QLabel* _title;
    ConfigList* _list;
    class MButton* _add;
    class MButton* _buy;
};

// Shown instead of the picker while there is no configuration.
class NoConfigsCard : public GlassPanel {
    Q_OBJECT
public:
    explicit NoConfigsCard(QWidget* parent = nullptr);
    void refresh();

private:
    QLabel* _title;
    QLabel* _text;
    KButton* _signIn;
    KButton* _import;
};

} // namespace kavro
