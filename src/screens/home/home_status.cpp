#include "screens/home/home_status.h"

#include "core/l10n.h"
#include "screens/common/format.h"
#include "screens/home/fitted_text.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"
#include "ui/text.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kavro {

namespace {
constexpr int kChipHeight = 30;
constexpr int kChipPadding = 14;
constexpr int kDot = 8;

QFont chipFont() {
    return theme::font(14, 600);
}

} // namespace

// ---- HomeChip ----

HomeChip::HomeChip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("status-chip"));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void HomeChip::setSince(std::optional<QDateTime> since) {
    if (since == _since)
        return;
    _since = std::move(since);
    update();
}

QString HomeChip::text() const {
    const qint64 ms = _since ? _since->msecsTo(QDateTime::currentDateTimeUtc()) : 0;
    return kavro::tr(QStringLiteral("Защищено · "), QStringLiteral("Protected · ")) +
           formatDuration(std::chrono::milliseconds(ms));
}

QSize HomeChip::sizeHint() const {
    // Sized for the widest digits so the pill does not breathe as seconds pass.
    const qreal w = tabularTextWidth(text(), chipFont());
    return QSize(int(std::ceil(w)) + 2 * kChipPadding + kDot + 8, kChipHeight);
}

QSize HomeChip::minimumSizeHint() const {
    return QSize(2 * kChipPadding + kDot + 8 + 24, kChipHeight);
}

void HomeChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme::withAlpha(theme::kOk, 89), 1));
    p.setBrush(theme::withAlpha(theme::kOk, 26));
    p.drawRoundedRect(pill, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(theme::kOk));
    p.drawEllipse(QRectF(kChipPadding, (height() - kDot) / 2.0, kDot, kDot));
    const qreal x = kChipPadding + kDot + 8;
    p.setPen(theme::color(theme::kOk));
    drawFittedText(p, QRectF(x, 0, width() - x - kChipPadding, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text(), chipFont());
}

// ---- HomeStatus ----

HomeStatus::HomeStatus(std::function<void()> onChangeConfig, QWidget* parent)
    : QWidget(parent), _onChangeConfig(std::move(onChangeConfig)),
      _line(makeLabel({}, theme::kBody, true)), _chip(new HomeChip),
      _title(makeLabel({}, theme::kBodyStrong, true)), _hint(makeLabel({}, theme::kCaption, true)),
      _blocked(makeLabel({}, theme::kCaption, true)),
      _button(new KButton({}, {}, KButtonKind::glass)) {
    setObjectName(QStringLiteral("status"));
    _button->setObjectName(QStringLiteral("status-action"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _blocked->setObjectName(QStringLiteral("status-blocked"));
    for (QLabel* label : {_line, _title, _hint, _blocked})
        label->setAlignment(Qt::AlignHCenter);
    column->addWidget(_line);
    column->addWidget(_chip, 0, Qt::AlignHCenter);
    column->addWidget(_title);
    column->addWidget(_hint);
    column->addWidget(_blocked);
    column->addSpacing(4);
    column->addWidget(_button, 0, Qt::AlignHCenter);
    _render();
}

QString HomeStatus::errorHint(const std::optional<TunnelError>& error) {
    const QString code = error ? error->code : QString();
    if (code == QLatin1String("handshake_timeout"))
        return kavro::tr(
            QStringLiteral("Сервер не отвечает. Попробуйте другую конфигурацию."),
            QStringLiteral("The server is not responding. Try another configuration."));
    if (code == QLatin1String("server_not_responding"))
        return kavro::tr(
            QStringLiteral("Сервер перестал отвечать. Попробуйте другую конфигурацию."),
            QStringLiteral("The server stopped responding. Try another configuration."));
    if (code == QLatin1String("wintun"))
        return kavro::tr(
            QStringLiteral("Не удалось создать сетевой адаптер. Переустановите приложение."),
            QStringLiteral("Could not create the network adapter. Reinstall the app."));
    if (code == QLatin1String("awg_unsupported"))
        return kavro::tr(
            QStringLiteral("Служба на этом компьютере поддерживает только WireGuard. Выберите "
                           "конфигурацию без AmneziaWG."),
            QStringLiteral("The service on this computer runs plain WireGuard only. Choose a "
                           "configuration without AmneziaWG."));
    if (code == QLatin1String("unavailable"))
        return kavro::tr(QStringLiteral("Служба KavroVPN не запущена."),
                         QStringLiteral("The KavroVPN service is not running."));
    return kavro::tr(QStringLiteral("Не удалось подключиться. Повторите попытку."),
                     QStringLiteral("Could not connect. Try again."));
}

std::optional<QString> HomeStatus::refusalText(const QString& code) {
    if (code == QLatin1String("forbidden"))
        return kavro::tr(
            QStringLiteral("Менять VPN на этом компьютере может только администратор."),
            QStringLiteral("Only an administrator can change the VPN on this computer."));
    if (code == QLatin1String("invalid_config"))
        return kavro::tr(
            QStringLiteral("Эта конфигурация недоступна вашей учётной записи на этом компьютере."),
            QStringLiteral("This configuration is not allowed for your account on this "
                           "computer."));
    if (code == QLatin1String("killswitch_failed"))
        return kavro::tr(
            QStringLiteral("Не удалось заблокировать интернет вне VPN, поэтому VPN не запущен."),
            QStringLiteral("Could not block the internet outside the VPN, so the VPN did not "
                           "start."));
    return std::nullopt;
}

void HomeStatus::setRefusal(const std::optional<QString>& code) {
    if (code == _refusal)
        return;
    _refusal = code;
    _render();
}

void HomeStatus::setState(const TunnelState& state) {
    if (state == _state)
        return;
    _state = state;
    _render();
}

void HomeStatus::_render() {
    const TunnelPhase phase = _state.phase;
    _line->setVisible(phase == TunnelPhase::off || phase == TunnelPhase::connecting ||
                      phase == TunnelPhase::disconnecting);
    _chip->setVisible(phase == TunnelPhase::on);
    const bool failed = phase == TunnelPhase::error;
    _title->setVisible(failed);
    _hint->setVisible(failed);
    _button->setVisible(failed);

    switch (phase) {
    case TunnelPhase::off:
        if (const auto refused = _refusal ? refusalText(*_refusal) : std::nullopt) {
            _line->setText(*refused);
            theme::setTextColor(_line, theme::color(theme::kSoftRed));
            break;
        }
        _line->setText(kavro::tr(QStringLiteral("Нажмите, чтобы защитить"),
                                 QStringLiteral("Press to protect yourself")));
        theme::setTextColor(_line, theme::color(theme::kMuted));
        break;
    case TunnelPhase::connecting:
        // The tunnel holds and comes back by itself once the network is back.
        if (_state.error && _state.error->code == QLatin1String("offline"))
            _line->setText(kavro::tr(QStringLiteral("Нет сети. VPN вернётся вместе с ней…"),
                                     QStringLiteral("No network. The VPN comes back with it…")));
        else
            _line->setText(
                kavro::tr(QStringLiteral("Подключаемся…"), QStringLiteral("Connecting…")));
        theme::setTextColor(_line, theme::color(theme::kText));
        break;
    case TunnelPhase::disconnecting:
        _line->setText(kavro::tr(QStringLiteral("Отключаем…"), QStringLiteral("Disconnecting…")));
        theme::setTextColor(_line, theme::color(theme::kText));
        break;
    case TunnelPhase::on:
    case TunnelPhase::error:
        break;
    }
    _chip->setSince(phase == TunnelPhase::on ? _state.since : std::nullopt);
    _chip->updateGeometry();

    // The service's kill switch holds everything back until the tunnel is on again.
    _blocked->setVisible(_state.blocked && phase != TunnelPhase::on);
    _blocked->setText(kavro::tr(QStringLiteral("Интернет заблокирован, пока VPN не вернётся"),
                                QStringLiteral("Internet blocked until the VPN is back")));
    theme::setTextColor(_blocked, theme::color(theme::kSoftRed));

    _title->setText(kavro::tr(QStringLiteral("Нет соединения"), QStringLiteral("No connection")));
    _hint->setText(errorHint(_state.error));
    // Retrying the same configuration cannot help with these: another one can.
    const QString code = _state.error ? _state.error->code : QString();
    if (code == QLatin1String("handshake_timeout") ||
        code == QLatin1String("server_not_responding") ||
        code == QLatin1String("awg_unsupported")) {
        _button->setLabel(
            kavro::tr(QStringLiteral("Сменить конфиг"), QStringLiteral("Change configuration")));
        _button->setOnPressed([this] {
            if (_onChangeConfig)
                _onChangeConfig();
        });
    } else {
        _button->setLabel(kavro::tr(QStringLiteral("Повторить"), QStringLiteral("Try again")));
        _button->setOnPressed([] { VpnController::instance()->toggle(); });
    }
}

QStringList HomeStatus::lines() const {
    QStringList out;
    if (_line->isVisibleTo(this))
        out << _line->text();
    if (_chip->isVisibleTo(this))
        out << _chip->text();
    for (QLabel* label : {_title, _hint, _blocked})
        if (label->isVisibleTo(this))
            out << label->text();
    if (_button->isVisibleTo(this))
        out << _button->label();
    return out;
}

} // namespace kavro
