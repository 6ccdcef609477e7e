// The fair floor: what any Qt window showing Ondrel's texts must pay. The same application
// font (which pulls in a CJK font), a frameless window of the main window's layout holding
// the same Chinese and English texts in the same kinds of widgets, but no style sheet, icon
// font, images, splash or service client.
#include "startup_probe.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    probe_window("QMainWindow"); // as early as the app's own probe: right after QApplication
    QMainWindow window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setWindowTitle(QStringLiteral("Ondrel助手"));
    auto *central = new QWidget;
    auto *out = new QVBoxLayout(central);
    out->addWidget(new QLabel(QStringLiteral("Ondrel助手")));
    auto *row = new QHBoxLayout;
    out->addLayout(row);

    auto *left = new QVBoxLayout;
    auto *input = new QTextEdit;
    input->setPlaceholderText(QStringLiteral("勾选'读取'后，这里将显示所有电脑复制的文本内容；\n\n\n\n"
                                             "Ctrl+('鼠标滚轮'或'-/=')可调整字体大小。"));
    left->addWidget(input);
    auto *left_bottom = new QHBoxLayout;
    left_bottom->addWidget(new QCheckBox(QStringLiteral("读取复制内容")));
    left_bottom->addWidget(new QCheckBox(QStringLiteral("窗口置顶")));
    left->addLayout(left_bottom);
    row->addLayout(left);

    auto *middle = new QVBoxLayout;
    for (const char *label : {"翻译", "润色", "关于"})
        middle->addWidget(new QPushButton(QString::fromUtf8(label)));
    row->addLayout(middle);

    auto *right = new QVBoxLayout;
    auto *output = new QTextEdit;
    output->setPlaceholderText(QStringLiteral("\u2018翻译\u2019将翻译\u2190左侧文本框内容至下面选项中的目标语言；\n\n"
                                              "'优化（润色/扩写/略写）'将根据下方选项来优化\u2192右侧文本框内容\n\n"
                                              "优化前的内容将移至左侧并取消'读取'勾选。\n\n点击'关于'来获取更多信息"));
    right->addWidget(output);
    auto *right_bottom = new QHBoxLayout;
    auto *language = new QComboBox;
    language->addItems({QStringLiteral("English"), QStringLiteral("中文")});
    auto *mode = new QComboBox;
    mode->addItems({QStringLiteral("润色"), QStringLiteral("扩写"), QStringLiteral("略写"), QStringLiteral("学术化"),
                    QStringLiteral("口语化"), QStringLiteral("正式化")});
    right_bottom->addWidget(language);
    right_bottom->addWidget(mode);
    right_bottom->addWidget(new QPushButton);
    right_bottom->addWidget(new QPushButton);
    right->addLayout(right_bottom);
    row->addLayout(right);

    window.setCentralWidget(central);
    window.show();
    return app.exec();
}
