// Reference: a bare QMainWindow with two text edits, built the same way as the app.
#include "startup_probe.h"

#include <QHBoxLayout>
#include <QMainWindow>
#include <QTextEdit>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    probe_window("QMainWindow"); // as early as the app's own probe: right after QApplication
    QMainWindow window;
    auto *central = new QWidget;
    auto *box = new QHBoxLayout(central);
    box->addWidget(new QTextEdit);
    box->addWidget(new QTextEdit);
    window.setCentralWidget(central);
    window.show();
    return app.exec();
}
