#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow w;
    w.setWindowTitle(QStringLiteral("%1 v%2").arg(QStringLiteral("KM305A"), QStringLiteral("2.01")));
    w.resize(598, 622);
    w.show();
    return app.exec();
}
