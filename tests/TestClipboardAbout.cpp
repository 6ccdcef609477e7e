#include "CloseOnExit.h"
#include "ScopedEnv.h"
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

// Runs fn inside the About dialog's modal loop; the dialog is closed however fn ends.
void with_about_dialog(MainWindow &w, const std::function<void(QDialog *)> &fn)
{
    bool ran = false;
    QTimer::singleShot(0, &w, [&] {
        QDialog *dialog = w.about_window;
        const CloseOnExit closer(dialog);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        fn(dialog);
        ran = true;
    });
    w.about_button->click();
    QVERIFY(ran);
}

QColor background_of(QWidget *widget)
{
    return widget->grab().toImage().pixelColor(2, 2);
}

} // namespace

class TestClipboardAbout : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tick_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<QString>("leftAfter");
        QTest::newRow("unticked: nothing") << false << "copied"
                                           << "mine"
                                           << ""
                                           << "mine";
        QTest::newRow("new text taken untrimmed") << true << " copied\n"
                                                  << "mine"
                                                  << "result"
                                                  << " copied\n";
        QTest::newRow("equal to left after trimming") << true << "mine\n"
                                                      << "\u3000mine"
                                                      << ""
                                                      << "\u3000mine";
        QTest::newRow("equal to right after trimming") << true << " result "
                                                       << "mine"
                                                       << "result"
                                                       << "mine";
        QTest::newRow("empty clipboard empties non-blank panes") << true << ""
                                                                 << "mine"
                                                                 << "result"
                                                                 << "";
        QTest::newRow("blank clipboard, blank left: nothing") << true << " \n"
                                                              << "\t"
                                                              << "result"
                                                              << "\t";
        QTest::newRow("empty clipboard, blank right: nothing") << true << ""
                                                               << "mine"
                                                               << ""
                                                               << "mine";
        QTest::newRow("case matters") << true << "Mine"
                                      << "mine"
                                      << ""
                                      << "Mine";
    }
    void tick()
    {
        QFETCH(bool, ticked);
        QFETCH(QString, clipboard);
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(QString, leftAfter);
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QApplication::clipboard()->setText(clipboard);
        w.text_input_box->setPlainText(left);
        w.text_output_box->setPlainText(right);
        w.enable_copy_translate->setChecked(ticked);
        w.catch_clip_board();
        QCOMPARE(w.text_input_box->toPlainText(), leftAfter);
        // The next tick comes 1000 ms after this one ends.
        QVERIFY(w.timer.isActive());
        QCOMPARE(w.timer.interval(), 1000);
        QVERIFY(w.timer.remainingTime() > 900);
        // A second tick finds nothing new.
        QSignalSpy changed(w.text_input_box, &QTextEdit::textChanged);
        w.catch_clip_board();
        QCOMPARE(changed.count(), 0);
    }

    void separatorsNeverSettle_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("no-break space") << QStringLiteral("a\u00A0b");
        QTest::newRow("line separator") << QStringLiteral("a\u2028b");
        QTest::newRow("paragraph separator") << QStringLiteral("a\u2029b");
    }
    void separatorsNeverSettle()
    {
        // The pane reports these as a space or a line feed, so it never equals the clipboard.
        QFETCH(QString, clipboard);
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QApplication::clipboard()->setText(clipboard);
        w.enable_copy_translate->setChecked(true);
        QSignalSpy changed(w.text_input_box, &QTextEdit::textChanged);
        w.catch_clip_board();
        w.catch_clip_board();
        QVERIFY(changed.count() >= 2);
    }

    void timerDrivesCapture()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QApplication::clipboard()->setText(QStringLiteral("从别处复制的文字"));
        w.enable_copy_translate->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(w.text_input_box->toPlainText(), QStringLiteral("从别处复制的文字"), 3000);
    }

    void improvementTurnsCaptureOff()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.enable_copy_translate->setChecked(true);
        w.wait_to_get_better_content = QStringLiteral("before");
        w.finish_modify();
        QVERIFY(!w.enable_copy_translate->isChecked());
        QApplication::clipboard()->setText(QStringLiteral("copied later"));
        w.catch_clip_board();
        QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("before"));
    }

    void aboutDialog_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("buttonText");
        QTest::newRow("light theme") << true << QStringLiteral("关灯");
        QTest::newRow("dark theme") << false << QStringLiteral("开灯");
    }
    void aboutDialog()
    {
        QFETCH(bool, light);
        QFETCH(QString, buttonText);
        const ScopedEnv url("ONDREL_SERVICE_URL", "http://192.0.2.10:9000/");
        MainWindow w(light, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("信息及帮助"));
            QCOMPARE(dialog->parentWidget(), &w);
            QVERIFY(dialog->isModal());
            QCOMPARE(w.daylight_change->text(), buttonText);
            QCOMPARE(w.daylight_change->toolTip(), QStringLiteral("改变软件色调"));
            QCOMPARE(w.daylight_change->font().pointSize(), w.small_font.pointSize());
            auto *label = dialog->findChild<QLabel *>();
            QVERIFY(label);
            QCOMPARE(label->textFormat(), Qt::RichText);
            QVERIFY(label->text().contains(QStringLiteral("0.8")));
            // The address in use, not the default.
            QVERIFY(label->text().contains(QStringLiteral("http://192.0.2.10:9000")));
            QVERIFY(!label->text().contains(QStringLiteral("127.0.0.1")));
        });
        // Each press builds a new dialog; a closed one is gone and not referred to.
        QTRY_VERIFY(w.about_window.isNull());
    }

    void switchBackAndForthWithDialogOpen()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            const QColor lightBg = background_of(dialog);
            Vesk_text_edit *oldPane = w.text_output_box;
            w.daylight_change->click();
            QVERIFY(!w.light_switch);
            QCOMPARE(w.daylight_change->text(), QStringLiteral("开灯"));
            QVERIFY(w.text_output_box != oldPane);
            QCOMPARE(w.title->icon_color, QStringLiteral("white"));
            QVERIFY(w.styleSheet().contains(QStringLiteral("background-color: #19232D")));
            QVERIFY(dialog->isVisible());
            const QColor darkBg = background_of(dialog);
            QVERIFY2(darkBg.lightness() < lightBg.lightness(), "open dialog did not take the dark palette");
            w.daylight_change->click();
            QVERIFY(w.light_switch);
            QCOMPARE(w.daylight_change->text(), QStringLiteral("关灯"));
            QCOMPARE(w.title->icon_color, QStringLiteral("black"));
            QCOMPARE(background_of(dialog), lightBg);
        });
    }

    void freshStateAfterSwitch()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.text_output_history = {QStringLiteral("A"), QStringLiteral("B")};
        w.text_output_history_index = 1;
        w.text_input_box->setPlainText(QStringLiteral("left"));
        w.text_output_box->setPlainText(QStringLiteral("right"));
        w.enable_copy_translate->setChecked(true);
        w.mode_combo->setCurrentIndex(4);
        w.output_combo->setCurrentIndex(1);
        w.get_translate_button->setEnabled(false);
        w.move(0, 0);
        w.change_window_color();
        QVERIFY(!w.light_switch);
        QCOMPARE(w.text_input_box->toPlainText(), QString());
        QCOMPARE(w.text_output_box->toPlainText(), QString());
        QVERIFY(!w.enable_copy_translate->isChecked());
        QCOMPARE(w.mode_combo->currentText(), QStringLiteral("润色"));
        QCOMPARE(w.output_combo->currentText(), QStringLiteral("English"));
        QCOMPARE(w.get_better_button->text(), QStringLiteral("润色"));
        QVERIFY(w.get_translate_button->isEnabled());
        QVERIFY(w.isVisible());
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY((w.frameGeometry().center() - avail.center()).manhattanLength() <= 2);
        // The history belongs to the window.
        w.back_history();
        QCOMPARE(w.text_output_box->toPlainText(), QStringLiteral("A"));
        w.forward_history();
        QCOMPARE(w.text_output_box->toPlainText(), QStringLiteral("B"));
    }

    void closeWithDialogOpen()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *) { w.close(); });
        QVERIFY(!w.isVisible());
        QTRY_VERIFY(w.about_window.isNull());
        // A close with no dialog ever opened is just a close.
        MainWindow other(true, QString::fromLatin1(icon_base64));
        other.show();
        QVERIFY(other.close());
    }
};

QTEST_MAIN(TestClipboardAbout)
#include "TestClipboardAbout.moc"
