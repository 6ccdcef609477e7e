#include "ScopedEnv.h"
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

namespace {

const QString kLeftPlaceholder = QStringLiteral(
    "勾选'读取'后，这里将显示所有电脑复制的文本内容；\n\n\n\nCtrl+('鼠标滚轮'或'-/=')可调整字体大小。");
const QString kRightPlaceholder = QStringLiteral(
    "\u2018翻译\u2019将翻译\u2190左侧文本框内容至下面选项中的目标语言；\n\n"
    "'优化\uFF08润色/扩写/略写\uFF09'将根据下方选项来优化\u2192右侧文本框内容\n\n"
    "优化前的内容将移至左侧并取消'读取'勾选。\n\n"
    "点击'关于'来获取更多信息");

enum class Step {
    CtrlEquals,
    CtrlMinus,
    CtrlShiftEquals,
    CtrlKeypadMinus,
    PlainEquals,
    AltCtrlEquals,
    WheelUp,
    WheelDown,
    WheelHorizontal,
    WheelNoCtrl,
    CtrlEqualsInPane
};

void apply(MainWindow &w, Step step)
{
    auto key = [&w](QWidget *target, int k, Qt::KeyboardModifiers m) {
        QKeyEvent ev(QEvent::KeyPress, k, m, k == Qt::Key_Equal ? QStringLiteral("=") : QStringLiteral("-"));
        QApplication::sendEvent(target ? target : &w, &ev);
    };
    auto wheel = [&w](QPoint delta, Qt::KeyboardModifiers m) {
        // Over a button: buttons leave wheel events to their parents.
        QWidget *over = w.get_translate_button;
        const QPointF pos(5, 5);
        QWheelEvent ev(pos, over->mapToGlobal(pos), QPoint(), delta, Qt::NoButton, m, Qt::NoScrollPhase, false);
        // Only wheel events from the window system propagate to the parent, as a real one would.
        QSpontaneKeyEvent::setSpontaneous(&ev);
        // notify() keeps the flag that sendEvent() would clear.
        qApp->notify(over, &ev);
    };
    switch (step) {
    case Step::CtrlEquals: key(nullptr, Qt::Key_Equal, Qt::ControlModifier); break;
    case Step::CtrlMinus: key(nullptr, Qt::Key_Minus, Qt::ControlModifier); break;
    case Step::CtrlShiftEquals: key(nullptr, Qt::Key_Equal, Qt::ControlModifier | Qt::ShiftModifier); break;
    case Step::CtrlKeypadMinus: key(nullptr, Qt::Key_Minus, Qt::ControlModifier | Qt::KeypadModifier); break;
    case Step::PlainEquals: key(nullptr, Qt::Key_Equal, Qt::NoModifier); break;
    case Step::AltCtrlEquals: key(nullptr, Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier); break;
    case Step::WheelUp: wheel(QPoint(0, 120), Qt::ControlModifier); break;
    case Step::WheelDown: wheel(QPoint(0, -15), Qt::ControlModifier); break;
    case Step::WheelHorizontal: wheel(QPoint(120, 0), Qt::ControlModifier); break;
    case Step::WheelNoCtrl: wheel(QPoint(0, 120), Qt::NoModifier); break;
    case Step::CtrlEqualsInPane: key(w.text_input_box, Qt::Key_Equal, Qt::ControlModifier); break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Step)

class TestMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // What the start-up sequence does outside macOS.
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    }

    void constructorMembers()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QCOMPARE(w.version, QStringLiteral("0.8"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Ondrel助手"));
        QCOMPARE(w.title->title_label->text(), QStringLiteral("Ondrel助手"));
        // The application font's size, and two points less for the small controls.
        QCOMPARE(w.current_font_size, 10);
        QCOMPARE(w.font.pointSize(), 10);
        QCOMPARE(w.small_font.pointSize(), 8);
        QVERIFY(w.timer.isActive());
        QCOMPARE(w.timer.interval(), 1000);
        QCOMPARE(w.mode_items,
                 (QStringList{QStringLiteral("润色"), QStringLiteral("扩写"), QStringLiteral("略写"),
                              QStringLiteral("学术化"), QStringLiteral("口语化"), QStringLiteral("正式化")}));
    }

    void chineseIdeographRange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("U+4E00, first of the range") << QStringLiteral("a\u4E00") << true;
        QTest::newRow("U+9FA5, last of the range") << QStringLiteral("\u9FA5b") << true;
        QTest::newRow("U+4DFF, just below") << QStringLiteral("\u4DFF") << false;
        QTest::newRow("U+9FA6, just above") << QStringLiteral("\u9FA6") << false;
        QTest::newRow("extension A, U+3400") << QStringLiteral("\u3400") << false;
        QTest::newRow("U+9FFF, later unified ideograph") << QStringLiteral("\u9FFF") << false;
        QTest::newRow("compatibility ideograph U+F900") << QStringLiteral("\uF900") << false;
        QTest::newRow("beyond U+FFFF, U+20000") << QString::fromUcs4(U"\U00020000") << false;
        QTest::newRow("full-width punctuation") << QStringLiteral("hello\uFF0Cworld\u3002") << false;
        QTest::newRow("kana and hangul") << QStringLiteral("\u3072\u30AB\uD55C") << false;
        QTest::newRow("kanji in Japanese text") << QStringLiteral("\u3072\u65E5") << true;
        QTest::newRow("empty") << QString() << false;
    }
    void chineseIdeographRange()
    {
        QFETCH(QString, text);
        QFETCH(bool, chinese);
        QCOMPARE(MainWindow::is_contains_chinese(text), chinese);
    }

    void firstShowState()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.icon_color, QStringLiteral("black"));
        QCOMPARE(w.text_input_box->toPlainText(), QString());
        QCOMPARE(w.text_output_box->toPlainText(), QString());
        QCOMPARE(w.text_input_box->placeholderText(), kLeftPlaceholder);
        QCOMPARE(w.text_output_box->placeholderText(), kRightPlaceholder);
        QCOMPARE(w.text_input_box->font().pointSize(), 10);
        QVERIFY(!w.enable_copy_translate->isChecked());
        QVERIFY(!w.stay_on_top->isChecked());
        QCOMPARE(w.enable_copy_translate->text(), QStringLiteral("读取复制内容"));
        QCOMPARE(w.enable_copy_translate->toolTip(), QStringLiteral("启用读取剪切板功能"));
        QCOMPARE(w.stay_on_top->text(), QStringLiteral("窗口置顶"));
        QCOMPARE(w.stay_on_top->toolTip(), QStringLiteral("是否让本窗口始终处于最前面"));
        QCOMPARE(w.enable_copy_translate->font().pointSize(), 8);
        QCOMPARE(w.get_translate_button->text(), QStringLiteral("翻译"));
        QCOMPARE(w.get_translate_button->toolTip(), QStringLiteral("<-将翻译左侧输入框内容"));
        QCOMPARE(w.get_better_button->text(), QStringLiteral("润色"));
        QCOMPARE(w.better_button_text, QStringLiteral("润色"));
        QCOMPARE(w.get_better_button->toolTip(), QStringLiteral("将优化右侧输入框内容->"));
        QVERIFY(!w.get_better_button->icon().isNull());
        QCOMPARE(w.about_button->text(), QStringLiteral("关于"));
        QCOMPARE(w.about_button->toolTip(), QStringLiteral("帮助及信息"));
        QCOMPARE(w.about_button->font().pointSize(), 8);
        QCOMPARE(w.mode_combo->currentText(), QStringLiteral("润色"));
        QCOMPARE(w.mode_combo->count(), 6);
        QCOMPARE(w.mode_combo->toolTip(), QStringLiteral("选择文本优化模式"));
        QCOMPARE(w.output_combo->currentText(), QStringLiteral("English"));
        QCOMPARE(w.output_combo->itemText(1), QStringLiteral("中文"));
        QCOMPARE(w.output_combo->toolTip(), QStringLiteral("选择翻译成的目标语言"));
        QVERIFY(qobject_cast<NoLeadingSpaceDelegate *>(w.mode_combo->itemDelegate()));
        QVERIFY(qobject_cast<NoLeadingSpaceDelegate *>(w.output_combo->itemDelegate()));
        QVERIFY(w.mode_combo->itemDelegate() != w.output_combo->itemDelegate());
        QCOMPARE(w.back_button->toolTip(), QStringLiteral("翻译或优化内容回退"));
        QCOMPARE(w.forward_button->toolTip(), QStringLiteral("翻译或优化内容前进"));
        QCOMPARE(w.centralWidget(), w.widget);
        QCOMPARE(w.widget->styleSheet().trimmed(), QStringLiteral("border-radius: 10;"));

        // Boxes: title, then the three columns; panes above their bottom rows.
        auto *out = qobject_cast<QVBoxLayout *>(w.widget->layout());
        QVERIFY(out);
        QCOMPARE(out->itemAt(0)->widget(), static_cast<QWidget *>(w.title));
        auto *columns = qobject_cast<QHBoxLayout *>(out->itemAt(1)->layout());
        QVERIFY(columns);
        QCOMPARE(columns->count(), 3);
        auto *left = columns->itemAt(0)->layout();
        auto *mid = columns->itemAt(1)->layout();
        auto *right = columns->itemAt(2)->layout();
        QCOMPARE(left->itemAt(0)->widget(), static_cast<QWidget *>(w.text_input_box));
        QCOMPARE(left->itemAt(1)->layout()->itemAt(0)->widget(), static_cast<QWidget *>(w.enable_copy_translate));
        QCOMPARE(left->itemAt(1)->layout()->itemAt(1)->widget(), static_cast<QWidget *>(w.stay_on_top));
        QCOMPARE(mid->itemAt(0)->widget(), static_cast<QWidget *>(w.get_translate_button));
        QCOMPARE(mid->itemAt(1)->widget(), static_cast<QWidget *>(w.get_better_button));
        QCOMPARE(mid->itemAt(2)->widget(), static_cast<QWidget *>(w.about_button));
        QCOMPARE(right->itemAt(0)->widget(), static_cast<QWidget *>(w.text_output_box));
        auto *bottom = right->itemAt(1)->layout();
        QCOMPARE(bottom->itemAt(0)->widget(), static_cast<QWidget *>(w.output_combo));
        QCOMPARE(bottom->itemAt(1)->widget(), static_cast<QWidget *>(w.mode_combo));
        QCOMPARE(bottom->itemAt(2)->widget(), static_cast<QWidget *>(w.back_button));
        QCOMPARE(bottom->itemAt(3)->widget(), static_cast<QWidget *>(w.forward_button));

        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY((w.frameGeometry().center() - avail.center()).manhattanLength() <= 2);
    }

    void modeLabelFollowsCombo()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.mode_combo->setCurrentIndex(3);
        QCOMPARE(w.get_better_button->text(), QStringLiteral("学术化"));
        QCOMPARE(w.better_button_text, QStringLiteral("学术化"));
        w.mode_combo->setCurrentIndex(0);
        QCOMPARE(w.get_better_button->text(), QStringLiteral("润色"));
    }

    void delegateTrimsDisplay()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QStandardItemModel model;
        model.appendRow(new QStandardItem(QStringLiteral("\u3000 润色 \n")));
        QStyleOptionViewItem option;
        struct Probe : NoLeadingSpaceDelegate
        {
            using NoLeadingSpaceDelegate::initStyleOption;
        } probe;
        probe.initStyleOption(&option, model.index(0, 0));
        QCOMPARE(option.text, QStringLiteral("润色"));
    }

    void zoom_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<int>("counter");
        QTest::addColumn<int>("shownSize");
        using L = QList<Step>;
        QTest::newRow("ctrl+=") << L{Step::CtrlEquals} << 11 << 11;
        QTest::newRow("ctrl+-") << L{Step::CtrlMinus} << 9 << 9;
        QTest::newRow("ctrl+= in a pane reaches the window") << L{Step::CtrlEqualsInPane} << 11 << 11;
        QTest::newRow("ctrl+shift+= ignored") << L{Step::CtrlShiftEquals} << 10 << 10;
        QTest::newRow("keypad minus ignored") << L{Step::CtrlKeypadMinus} << 10 << 10;
        QTest::newRow("plain = ignored") << L{Step::PlainEquals} << 10 << 10;
        QTest::newRow("alt+ctrl+= ignored") << L{Step::AltCtrlEquals} << 10 << 10;
        QTest::newRow("wheel up") << L{Step::WheelUp} << 11 << 11;
        QTest::newRow("wheel down, small delta") << L{Step::WheelDown} << 9 << 9;
        QTest::newRow("horizontal wheel shrinks") << L{Step::WheelHorizontal} << 9 << 9;
        QTest::newRow("wheel without ctrl") << L{Step::WheelNoCtrl} << 10 << 10;
        QTest::newRow("four up") << L(4, Step::CtrlEquals) << 14 << 14;
        QTest::newRow("nine down") << L(9, Step::CtrlMinus) << 1 << 1;
        QTest::newRow("tenth down changes nothing") << L(10, Step::CtrlMinus) << 0 << 1;
        QTest::newRow("thirteen down") << L(13, Step::CtrlMinus) << -3 << 1;
        L back = L(13, Step::CtrlMinus) + L(4, Step::CtrlEquals);
        QTest::newRow("back up four: 1 pt again") << back << 1 << 1;
        QTest::newRow("back up five: 2 pt") << (back + L{Step::WheelUp}) << 2 << 2;
    }
    void zoom()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(int, counter);
        QFETCH(int, shownSize);
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (Step s : steps)
            apply(w, s);
        QCOMPARE(w.current_font_size, counter);
        QCOMPARE(w.text_input_box->font().pointSize(), shownSize);
        QCOMPARE(w.text_output_box->font().pointSize(), shownSize);
    }

    void zoomSurvivesRebuildAsCounter()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        for (int i = 0; i < 4; ++i)
            apply(w, Step::CtrlEquals);
        QCOMPARE(w.text_input_box->font().pointSize(), 14);
        w.change_window_color();
        QCOMPARE(w.text_input_box->font().pointSize(), 10);
        apply(w, Step::CtrlEquals);
        QCOMPARE(w.text_input_box->font().pointSize(), 15);
    }

    void stayOnTop()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QPoint where = w.pos();
        w.stay_on_top->setChecked(true);
        QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(w.isVisible());
        QCOMPARE(w.pos(), where);
        // A rebuild leaves the window on top though the fresh box shows unticked.
        w.change_window_color();
        QVERIFY(!w.stay_on_top->isChecked());
        QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        w.stay_on_top->setChecked(true);
        w.stay_on_top->setChecked(false);
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w.isVisible());
    }

    void serviceConfigurationFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QByteArray>("sentToken");
        QTest::newRow("unset") << QByteArray() << QByteArray() << QStringLiteral("http://127.0.0.1:8787")
                               << QByteArray();
        QTest::newRow("trailing slash, token") << QByteArray("http://example.test:9000/") << QByteArray("s3cr3t")
                                               << QStringLiteral("http://example.test:9000") << QByteArray("s3cr3t");
        QTest::newRow("as given, token with blanks around")
            << QByteArray("https://svc.example.test") << QByteArray("  s3cr3t\n")
            << QStringLiteral("https://svc.example.test") << QByteArray("s3cr3t");
    }
    void serviceConfigurationFromEnvironment()
    {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, token);
        QFETCH(QString, baseUrl);
        QFETCH(QByteArray, sentToken);
        const ScopedEnv url_env("ONDREL_SERVICE_URL", url);
        const ScopedEnv token_env("ONDREL_SERVICE_TOKEN", token);
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QCOMPARE(w.tecent_ip, baseUrl);
        QCOMPARE(w.service_token, sentToken);
    }
};

QTEST_MAIN(TestMainWindow)
#include "TestMainWindow.moc"
