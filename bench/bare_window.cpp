// The yardstick for the app's start-up and memory: a bare Qt Widgets window with a few labels,
// one custom-painted widget and a tray icon, started and measured the same way as the app.

#include "app/first_frame.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace {

class Painted : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0xC2, 0x1E, 0x4A));
        p.drawEllipse(rect().adjusted(8, 8, -8, -8));
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    kavro::FirstFrameReporter::install(&window);
    auto* layout = new QVBoxLayout(&window);
    for (const char* text : {"KavroVPN", "Not protected", "Press to protect yourself"})
        layout->addWidget(new QLabel(QString::fromLatin1(text)));
    auto* painted = new Painted;
    painted->setMinimumSize(240, 240);
    layout->addWidget(painted);
    window.resize(1280, 800);
    window.setWindowTitle(QStringLiteral("Bare"));
    window.show();
    QPixmap icon(32, 32);
    icon.fill(QColor(0xC2, 0x1E, 0x4A));
    QSystemTrayIcon tray{QIcon(icon)};
    if (QSystemTrayIcon::isSystemTrayAvailable())
        tray.show();
    return app.exec();
}
