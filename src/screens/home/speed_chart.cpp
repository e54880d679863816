#include "screens/home/speed_chart.h"

#include "core/l10n.h"
#include "screens/common/format.h"
#include "screens/home/fitted_text.h"
#include "ui/controls.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kavro {

// ---- SpeedPlot ----

SpeedPlot::SpeedPlot(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SpeedPlot::setPainter(SpeedChartPainter painter) {
    const bool repaint = painter.shouldRepaint(_painter);
    _painter = std::move(painter);
    if (!repaint)
        return;
    _stale = true;
    update();
}

void SpeedPlot::resizeEvent(QResizeEvent* e) {
    _stale = true;
    QWidget::resizeEvent(e);
}

void SpeedPlot::paintEvent(QPaintEvent*) {
    if (_stale || _layer.size() != size() * devicePixelRatioF()) {
        const qreal dpr = devicePixelRatioF();
        _layer = QPixmap(size() * dpr);
        _layer.setDevicePixelRatio(dpr);
        _layer.fill(Qt::transparent);
        QPainter layer(&_layer);
        _painter.paint(layer, QSizeF(size()));
        _stale = false;
        ++_renders;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, _layer);
}

// ---- ChartLegend ----

ChartLegend::ChartLegend(QRgb color, const QString& label, QWidget* parent)
    : QWidget(parent), _color(color), _label(label) {}

void ChartLegend::setLabel(const QString& label) {
    if (label == _label)
        return;
    _label = label;
    updateGeometry();
    update();
}

QSize ChartLegend::sizeHint() const {
    const QFontMetrics fm(theme::font(12));
    return QSize(14 + 6 + fm.horizontalAdvance(_label), fm.height());
}

void ChartLegend::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(_color));
    p.drawRoundedRect(QRectF(0, height() / 2.0 - 1.5, 14, 3), 1.5, 1.5);
    p.setPen(theme::color(theme::kSecondary));
    p.setFont(theme::font(12));
    p.drawText(QRectF(20, 0, width() - 20, height()), Qt::AlignLeft | Qt::AlignVCenter, _label);
}

// ---- SpeedChart ----

SpeedChart::SpeedChart(QWidget* parent)
    : GlassPanel(nullptr, parent), _title(makeLabel({}, theme::kBodyStrong, false)),
      _download(new ChartLegend(theme::kPink, {})), _upload(new ChartLegend(theme::kBlush, {})),
      _plot(new SpeedPlot), _empty(makeLabel({}, theme::kCaption, true)) {
    setObjectName(QStringLiteral("speed-chart"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(_title);
    auto* legend = new QHBoxLayout;
    legend->setSpacing(16);
    legend->addWidget(_download);
    legend->addWidget(_upload);
    legend->addStretch(1);
    column->addLayout(legend);

    auto* area = new QWidget;
    area->setFixedHeight(SpeedPlot::kHeight);
    auto* stack = new QStackedLayout(area);
    _empty->setAlignment(Qt::AlignCenter);
    stack->addWidget(_plot);
    stack->addWidget(_empty);
    column->addWidget(area);
    setChild(body);
    retranslate();
    setHistory({});
}

void SpeedChart::retranslate() {
    _title->setText(
        kavro::tr(QStringLiteral("Скорость за 5 минут"), QStringLiteral("Speed, last 5 minutes")));
    _download->setLabel(kavro::tr(QStringLiteral("Скачивание"), QStringLiteral("Download")));
    _upload->setLabel(kavro::tr(QStringLiteral("Отдача"), QStringLiteral("Upload")));
    _empty->setText(kavro::tr(QStringLiteral("График появится после подключения"),
                              QStringLiteral("The chart appears once you are connected")));
}

void SpeedChart::setHistory(const std::deque<SpeedPoint>& history) {
    auto* stack = static_cast<QStackedLayout*>(_plot->parentWidget()->layout());
    // A copy taken now (the controller's list keeps changing underneath), and only when the
    // chart would change: most notifications bring no new sample.
    if (_plot->painter().shouldRepaintFor(history))
        _plot->setPainter(SpeedChartPainter(history));
    stack->setCurrentWidget(history.size() > 1 ? static_cast<QWidget*>(_plot) : _empty);
}

bool SpeedChart::showsChart() const {
    return _plot->isVisibleTo(const_cast<SpeedChart*>(this));
}

// ---- Metric ----

class Metric::Face : public QWidget {
public:
    explicit Face(Metric* owner) : _owner(owner) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(labelHeight() + 4 + valueHeight());
    }
    static int labelHeight() { return QFontMetrics(theme::font(12)).height(); }
    static int valueHeight() { return QFontMetrics(theme::font(20, 600)).height(); }
    QFont valueFont() const { return fittedFont(_owner->_value, theme::font(20, 600), width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(theme::withAlpha(theme::kText, 0x99));
        p.setFont(theme::font(12));
        p.drawText(QRectF(0, 0, width(), labelHeight()), Qt::AlignLeft | Qt::AlignVCenter,
                   _owner->_label);
        p.setPen(theme::color(theme::kText));
        drawFittedText(p, QRectF(0, labelHeight() + 4, width(), valueHeight()),
                       Qt::AlignLeft | Qt::AlignVCenter, _owner->_value, theme::font(20, 600));
    }

private:
    Metric* _owner;
};

Metric::Metric(const QString& label, const QString& value, QWidget* parent)
    : GlassPanel(nullptr, parent), _face(new Face(this)), _label(label), _value(value) {
    setPadding(16);
    setRadius(16);
    setChild(_face);
    setAccessibleName(label + QStringLiteral(": ") + value);
}

void Metric::set(const QString& label, const QString& value) {
    if (label == _label && value == _value)
        return;
    _label = label;
    _value = value;
    setAccessibleName(label + QStringLiteral(": ") + value);
    _face->update();
}

QFont Metric::valueFont() const {
    return _face->valueFont();
}

// ---- MetricsRow ----

MetricsRow::MetricsRow(QWidget* parent) : QWidget(parent), _grid(new QGridLayout(this)) {
    setObjectName(QStringLiteral("metrics"));
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setSpacing(kGap);
    for (int i = 0; i < 4; ++i)
        _tiles << new Metric({}, {}, this);
    _arrange(4);
    set(TunnelStats{}, false);
}

void MetricsRow::set(const TunnelStats& stats, bool active) {
    const QString none = QStringLiteral("—");
    auto value = [&](const QString& text) { return active ? text : none; };
    _tiles[0]->set(kavro::tr(QStringLiteral("Пинг"), QStringLiteral("Ping")),
                   value(formatPing(stats.pingMs)));
    _tiles[1]->set(kavro::tr(QStringLiteral("Скачивание"), QStringLiteral("Download")),
                   value(formatSpeed(stats.rxBps)));
    _tiles[2]->set(kavro::tr(QStringLiteral("Отдача"), QStringLiteral("Upload")),
                   value(formatSpeed(stats.txBps)));
    _tiles[3]->set(kavro::tr(QStringLiteral("За сессию"), QStringLiteral("This session")),
                   value(formatVolume(stats.rxBytes + stats.txBytes)));
}

void MetricsRow::setPhone(bool phone) {
    for (Metric* tile : _tiles)
        tile->setColor(phoneGlassFill(phone));
}

void MetricsRow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    _arrange(e->size().width() >= 560 ? 4 : 2);
}

void MetricsRow::_arrange(int perLine) {
    if (perLine == _perLine)
        return;
    _perLine = perLine;
    for (Metric* tile : _tiles)
        _grid->removeWidget(tile);
    for (int i = 0; i < _tiles.size(); ++i)
        _grid->addWidget(_tiles[i], i / perLine, i % perLine);
    for (int c = 0; c < 4; ++c)
        _grid->setColumnStretch(c, c < perLine ? 1 : 0);
}

} // namespace kavro
