/*
 * Drives MainWindow through clipboard capture, the About dialog and the theme switch, and checks
 * the resulting widget state. The capture tests put text on the application clipboard, then read
 * the left pane after a direct call, a timer tick or a reported change. The service status tests
 * set ONDREL_SERVICE_URL before making the window, so that its health request goes to a
 * FakeService or to a closed port. Their checks run inside the dialog's modal loop through
 * with_about_dialog, because the button press does not return until the dialog closes. The fake
 * replies control when an answer comes, which lets a test close, reopen or restyle things while a
 * request is pending.
 */
#include "CloseOnExit.h"
#include "FakeService.h"
#include "RawSockets.h"
#include "ScopedEnv.h"
#include "Vesk_entry.h"
#include "gui/background_clipboard.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>

namespace {

// Runs fn inside the About dialog's modal loop; the dialog is closed however fn ends.
void with_about_dialog(MainWindow &w, const std::function<void(QDialog *)> &fn)
{
    // A failing QVERIFY returns only from the function it stands in, here the lambda, so the outer
    // function needs this flag to learn that fn was reached. It stays false if the dialog was
    // missing or hidden, or if the shot never fired. A check that fails inside fn returns from fn
    // alone: ran still becomes true, but the failure is already recorded.
    bool ran = false;
    // Queued before the click, because click() blocks in the dialog's modal loop. The zero timeout
    // fires once that loop handles events, when the dialog is already up.
    QTimer::singleShot(0, &w, [&] {
        QDialog *dialog = w.about_window;
        // Made before the checks, so that the early return of a failing QVERIFY still closes the
        // dialog. If it stayed open, the click below would never return and the test would hang.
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
    // The grab renders the widget with its children. The pixel is near the top left corner, which
    // the label and the button must leave uncovered for this to be the dialog's own background.
    return widget->grab().toImage().pixelColor(2, 2);
}

// Takes the first label found and gives an empty string when there is none, so that a missing
// label fails the caller's comparison instead of crashing the test.
QString label_text(QDialog *dialog)
{
    const QLabel *label = dialog->findChild<QLabel *>();
    return label ? label->text() : QString();
}

// The status is the last paragraph of the dialog's one label.
QString status_paragraph(const QString &line)
{
    return QStringLiteral("<p>") + line + QStringLiteral("</p>");
}

// The line shown between opening the dialog and the end of the check. No final status may contain
// it.
const QString kChecking = QStringLiteral("服务状态：正在检查…");
// One part in each of three states. As kNewHealthLine spells out, "failing" with code 502 becomes
// 出错（502）, "unchecked" becomes 未检查 and the chat model's "ok" becomes 正常.
const QByteArray kNewHealth = R"({"code":200,"msg":"ok","version":"1.2.0",
    "chat":{"model":"qwen2.5:7b","state":"ok"},
    "translators":[{"name":"baidu","state":"failing","code":502},{"name":"llm","state":"unchecked"}]})";
const QString kNewHealthLine = QStringLiteral(
    "服务状态：服务可以连接；翻译：baidu 出错（502），llm 未检查；对话模型 qwen2.5:7b：正常"
    "<br>设置：~/.config/ondrel/gateway.env，改后运行 systemctl --user restart ondrel-gateway");
// Expected for a refused connection and also for a connection that ends without an answer, so the
// user gets the same advice in both cases.
const QString kNotRunning = QStringLiteral(
    "服务状态：服务未运行<br>查看：systemctl --user status ondrel-gateway；检查设置：ondrel-gateway --check");

// An answer that comes delay_ms after the request: time for the test to act meanwhile.
FakeReply late_health(const QByteArray &json_text, int delay_ms)
{
    FakeReply reply = FakeReply::json(json_text);
    reply.delay_ms = delay_ms;
    return reply;
}

// An answer that comes only when the test releases it.
FakeReply held_health(const QByteArray &json_text)
{
    FakeReply reply = FakeReply::json(json_text);
    // Unlike a reply in Stall mode, which ends without an answer when released, a held one
    // delivers its full JSON after release_held().
    reply.held = true;
    return reply;
}

} // namespace

// The window's first constructor argument selects the light theme. The clipboard is shared by the
// whole process and keeps its text from one test to the next, so a test that depends on its
// content has to set it first.
class TestClipboardAbout : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The rows pin one rule: with the box ticked, the clipboard text replaces the left pane if,
    // after trimming, it differs from both panes. The comparison uses trimmed text, but the
    // untrimmed text is what gets stored.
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
        // " result " trims to the right pane's text, so copying a result out of the window does
        // not bring it back as new input.
        QTest::newRow("equal to right after trimming") << true << " result "
                                                       << "mine"
                                                       << "result"
                                                       << "mine";
        // The empty string differs from both "mine" and "result", so it counts as new content and
        // clears the left pane.
        QTest::newRow("empty clipboard empties non-blank panes") << true << ""
                                                                 << "mine"
                                                                 << "result"
                                                                 << "";
        // " \n" and "\t" both trim to nothing and so are equal. The tab survives because no write
        // takes place.
        QTest::newRow("blank clipboard, blank left: nothing") << true << " \n"
                                                              << "\t"
                                                              << "result"
                                                              << "\t";
        // A match with either pane is enough: the empty right pane equals the empty clipboard, so
        // "mine" stays although the left pane differs.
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
        // Ticked after the clipboard and the panes are set. Setting the clipboard is itself a
        // reported change, and with the box ticked it would be read before the panes held this
        // row's text.
        w.enable_copy_translate->setChecked(ticked);
        w.timer.start(60000); // so that only the tick itself can set the next one up
        w.catch_clip_board();
        QCOMPARE(w.text_input_box->toPlainText(), leftAfter);
        // The next tick comes 1000 ms after this one ends.
        QVERIFY(w.timer.isActive());
        // The 60000 set above would still stand here if the tick had not restarted the timer. This
        // also holds for the unticked row: polling goes on while capture is off.
        QCOMPARE(w.timer.interval(), 1000);
        QVERIFY(w.timer.remainingTime() <= 1100); // a coarse timer may be set a twentieth late
        // A second tick finds nothing new.
        QSignalSpy changed(w.text_input_box, &QTextEdit::textChanged);
        // After a copy the left pane equals the clipboard, and in the other rows the first tick
        // had no reason to write. Counting signals also catches a rewrite with identical text,
        // which a comparison of the text would miss and which would reset the pane's undo history.
        w.catch_clip_board();
        QCOMPARE(changed.count(), 0);
    }

    void separatorsNeverSettle_data()
    {
        // Each text has a single special character between two letters, so trimming cannot remove
        // it and the difference from the pane's text remains.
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
        // Both ticks see a difference and write again, giving at least one signal each. The check
        // is a lower bound because one write may signal more than once.
        QVERIFY(changed.count() >= 2);
    }

    void timerDrivesCapture()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QApplication::clipboard()->setText(QStringLiteral("从别处复制的文字"));
        // Ticked after the text was put on the clipboard, so the report of that change cannot fill
        // the pane. The test makes no direct call to catch_clip_board() and leaves the capture to
        // the timer.
        w.enable_copy_translate->setChecked(true);
        // The first tick is due a second after the window was made; a busy machine may be late.
        QTRY_COMPARE_WITH_TIMEOUT(w.text_input_box->toPlainText(), QStringLiteral("从别处复制的文字"), 10000);
    }

    // Coming back to the window, or a change the clipboard reports, reads it at once; the
    // poll is cut off so that only these can.
    void readAtOnce_data()
    {
        QTest::addColumn<int>("state"); // -1: the clipboard reports a change instead
        QTest::addColumn<bool>("taken");
        QTest::newRow("application becomes active") << int(Qt::ApplicationActive) << true;
        QTest::newRow("application becomes inactive") << int(Qt::ApplicationInactive) << false;
        QTest::newRow("application hidden") << int(Qt::ApplicationHidden) << false;
        QTest::newRow("clipboard changed") << -1 << true;
    }
    void readAtOnce()
    {
        QFETCH(int, state);
        QFETCH(bool, taken);
        MainWindow w(true, QString::fromLatin1(icon_base64));
        // The null signal and slot act as wildcards: every connection from the timer to the window
        // goes. The timer itself may keep running, but its timeouts no longer reach the window.
        QObject::disconnect(&w.timer, nullptr, &w, nullptr);
        w.text_input_box->setPlainText(QStringLiteral("mine"));
        const QString copied = QStringLiteral("在别处复制的");
        if (state < 0) {
            // Here the box is ticked before the copy, the reverse of the other branch, because the
            // change report itself has to trigger the read.
            w.enable_copy_translate->setChecked(true);
            QApplication::clipboard()->setText(copied);
        } else {
            // Copied while capture was off: only the state change can bring it in.
            QApplication::clipboard()->setText(copied);
            QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("mine"));
            w.enable_copy_translate->setChecked(true);
            // Emitted by hand, so the test needs no real change of focus. The check below follows
            // without running the event loop, so the window has to react during the emit itself.
            Q_EMIT qApp->applicationStateChanged(Qt::ApplicationState(state));
        }
        QCOMPARE(w.text_input_box->toPlainText(), taken ? copied : QStringLiteral("mine"));
    }

    // The column background says whether a background clipboard client is available, and explains
    // whether the long tip is expected. The long one belongs to Wayland without such a client. The
    // "wayland-egl" row shows that comparing the platform name with exactly "wayland" would not be
    // enough.
    void captureToolTip_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("explains");
        QTest::newRow("X11") << "xcb" << false << false;
        QTest::newRow("Wayland with data-control") << "wayland" << true << false;
        QTest::newRow("Wayland without (GNOME)") << "wayland" << false << true;
        QTest::newRow("Wayland through EGL, without") << "wayland-egl" << false << true;
        QTest::newRow("offscreen") << "offscreen" << false << false;
    }
    void captureToolTip()
    {
        QFETCH(QString, platform);
        QFETCH(bool, background);
        QFETCH(bool, explains);
        const QString tip = ondrel_capture_tooltip(platform, background);
        if (!explains) {
            // An exact comparison, so no part of the explanation may leak into the tip on
            // platforms that do not need it.
            QCOMPARE(tip, QStringLiteral("启用读取剪切板功能"));
            return;
        }
        // The long tip keeps the short one as its first line; the newline is part of the check.
        QVERIFY(tip.startsWith(QStringLiteral("启用读取剪切板功能\n")));
        QVERIFY(tip.contains(QStringLiteral("GNOME")));
        QVERIFY(tip.contains(QStringLiteral("回到本窗口时")));
        QVERIFY(tip.contains(QStringLiteral("QT_QPA_PLATFORM=xcb")));
    }

    void mainWindowToolTipHere()
    {
        // Offscreen here, as on X11: the box keeps its fixed tip and there is no background client.
        MainWindow w(true, QString::fromLatin1(icon_base64));
        QVERIFY(!w.background_clipboard);
        QCOMPARE(w.enable_copy_translate->toolTip(), QStringLiteral("启用读取剪切板功能"));
    }

    void backgroundClientOnlyOnWayland_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::newRow("X11") << "xcb";
        QTest::newRow("offscreen") << "offscreen";
        QTest::newRow("Wayland, but no compositor there") << "wayland";
    }
    void backgroundClientOnlyOnWayland()
    {
        QFETCH(QString, platform);
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        // An empty runtime directory together with an invented display name means that no
        // compositor can be found, even when the tests run inside a real Wayland session. The
        // "wayland" row therefore covers a failed connection, which has to give a null client.
        const ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        const ScopedEnv display("WAYLAND_DISPLAY", "no-compositor-here");
        QVERIFY(!ondrel::BackgroundClipboard::create(platform));
    }

    void improvementTurnsCaptureOff()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.enable_copy_translate->setChecked(true);
        w.wait_to_get_better_content = QStringLiteral("before");
        // Puts the waiting text into the left pane and unticks the box. If capture stayed on, the
        // next tick would find a clipboard unlike the improved text and overwrite it.
        w.finish_modify();
        QVERIFY(!w.enable_copy_translate->isChecked());
        QApplication::clipboard()->setText(QStringLiteral("copied later"));
        // Called directly, so the text stays because the box is off and not because no tick has
        // happened yet.
        w.catch_clip_board();
        QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("before"));
    }

    void aboutDialog_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("buttonText");
        // The button names the action and not the current state: the light theme offers 关灯 (lights
        // off), the dark one 开灯 (lights on).
        QTest::newRow("light theme") << true << QStringLiteral("关灯");
        QTest::newRow("dark theme") << false << QStringLiteral("开灯");
    }
    void aboutDialog()
    {
        QFETCH(bool, light);
        QFETCH(QString, buttonText);
        // An address from a range reserved for documentation, so no real service is expected
        // there. This test checks the fixed parts of the dialog and does not wait for a status.
        const ScopedEnv url("ONDREL_SERVICE_URL", "http://192.0.2.10:9000/");
        MainWindow w(light, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("信息及帮助"));
            QCOMPARE(dialog->parentWidget(), &w);
            QVERIFY(dialog->isModal());
            // The theme button sits in the dialog's layout but is reached through a member of the
            // window, so it is to be used while the dialog exists.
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
            // How an app started from the menu gets another address: no shell to set a variable in.
            QVERIFY(label->text().contains(
                QStringLiteral("在 ~/.config/environment.d/ondrel.conf 写一行 ONDREL_SERVICE_URL=…，重新登录后生效")));
        });
        // Each press builds a new dialog; a closed one is gone and not referred to.
        QTRY_VERIFY(w.about_window.isNull());
    }

    void aboutShowsServiceStatus_data()
    {
        // Null and empty differ here: the test checks isNull() to choose the closed port, so a row
        // for a service with an empty body would need a non-null empty array.
        QTest::addColumn<QByteArray>("health"); // null: nothing listens
        QTest::addColumn<QString>("line");
        QTest::newRow("new service") << kNewHealth << kNewHealthLine;
        // An answer without chat or translator details gives just the connection sentence, with no
        // hint about the settings file.
        QTest::newRow("old service") << QByteArray(R"({"code":200,"msg":"ok"})")
                                     << QStringLiteral("服务状态：服务可以连接");
        QTest::newRow("no service") << QByteArray() << kNotRunning;
        // The reason takes precedence over the code: "model-not-found" reads as 找不到该模型, although
        // the 502 beside it would otherwise give 出错（502）.
        QTest::newRow("model name mistyped")
            << QByteArray(R"({"code":200,"msg":"ok","chat":{"model":"qwen2.5-7b","state":"failing","code":502,
                 "reason":"model-not-found"},"translators":[{"name":"llm","state":"ok"}]})")
            << QStringLiteral(
                   "服务状态：服务可以连接；翻译：llm 正常；对话模型 qwen2.5-7b：找不到该模型"
                   "<br>设置：~/.config/ondrel/gateway.env，改后运行 systemctl --user restart ondrel-gateway");
    }
    void aboutShowsServiceStatus()
    {
        QFETCH(QByteArray, health);
        QFETCH(QString, line);
        FakeService service;
        service.set_reply("/healthz", FakeReply::json(health));
        // For a null row the window is sent to a port where nothing listens. The fake service
        // still runs, but the reply set above is not asked for.
        const QString url = health.isNull() ? QStringLiteral("http://127.0.0.1:%1").arg(closed_port())
                                            : service.base_url();
        const ScopedEnv env("ONDREL_SERVICE_URL", url.toUtf8());
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            // Waiting this way keeps handling events inside the modal loop, so the answer can
            // reach the label. The comparison is with the end of the text because the status is
            // the last paragraph.
            QTRY_VERIFY_WITH_TIMEOUT(label_text(dialog).endsWith(status_paragraph(line)), 10000);
            const QString text = label_text(dialog);
            QVERIFY2(!text.contains(kChecking), qPrintable(text));
            // The label holds rich text, so the address appears in its escaped form.
            QVERIFY(text.contains(url.toHtmlEscaped()));
            // Still one label, then the theme button, and nothing else.
            QCOMPARE(dialog->findChildren<QLabel *>().size(), 1);
            QCOMPARE(dialog->layout()->count(), 2);
            QCOMPARE(dialog->layout()->itemAt(0)->widget(), static_cast<QWidget *>(dialog->findChild<QLabel *>()));
            QCOMPARE(dialog->layout()->itemAt(1)->widget(), static_cast<QWidget *>(w.daylight_change));
            // The dialog grew with the line: the wrapped label is shown whole, not clipped.
            const QLabel *label = dialog->findChild<QLabel *>();
            // heightForWidth() gives the height the wrapped text needs at the current width. The
            // check is retried because the new layout may come with a later event than the new
            // text.
            QTRY_VERIFY2(
                label->height() >= label->heightForWidth(label->width()),
                qPrintable(QStringLiteral("%1 < %2").arg(label->height()).arg(label->heightForWidth(label->width()))));
        });
        if (!health.isNull()) {
            // Opening the dialog once sends exactly one request: no repeat, and none from the
            // window itself. The row without a service has nothing to count.
            QCOMPARE(service.request_count(), 1);
            QCOMPARE(service.requests().value(0).method, QByteArray("GET"));
        }
    }

    void aboutShowsCheckingUntilTheAnswer()
    {
        FakeService service;
        FakeReply held = FakeReply::json(kNewHealth);
        // The service takes the request and keeps it without an answer until release_stalled(), so
        // the checking line can be observed for as long as the test needs.
        held.mode = FakeReply::Mode::Stall;
        service.set_reply("/healthz", held);
        const ScopedEnv env("ONDREL_SERVICE_URL", service.base_url().toUtf8());
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            // Checked first without waiting: the line has to be there as soon as the dialog is
            // visible, whether or not the request has gone out.
            QVERIFY(label_text(dialog).endsWith(status_paragraph(kChecking)));
            // The request is out while the dialog runs its modal loop: the GUI thread is free.
            QTRY_COMPARE_WITH_TIMEOUT(service.request_count(), 1, 10000);
            QVERIFY(label_text(dialog).endsWith(status_paragraph(kChecking)));
            // A held request that ends without an answer reads as no connection.
            service.release_stalled();
            QTRY_VERIFY_WITH_TIMEOUT(label_text(dialog).endsWith(status_paragraph(kNotRunning)), 10000);
        });
    }

    void answerAfterTheDialogClosedGoesNowhere()
    {
        // The first dialog closes before its answer; a second one, opened meanwhile, shows
        // its own answer and never the first one's.
        FakeService service;
        service.set_reply("/healthz", held_health(kNewHealth));
        const ScopedEnv env("ONDREL_SERVICE_URL", service.base_url().toUtf8());
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Waits for the request to arrive before the dialog closes. Otherwise the reply set next
        // could be given to this first request, and no late answer would exist.
        with_about_dialog(w, [&](QDialog *) { QTRY_COMPARE_WITH_TIMEOUT(service.request_count(), 1, 10000); });
        QTRY_VERIFY(w.about_window.isNull());

        // The first request already has its held reply, so this one serves the second dialog. The
        // two texts differ, which makes a mix-up visible.
        service.set_reply("/healthz", FakeReply::json(R"({"code":200,"msg":"ok"})"));
        with_about_dialog(w, [&](QDialog *dialog) {
            const QString second = status_paragraph(QStringLiteral("服务状态：服务可以连接"));
            QTRY_VERIFY_WITH_TIMEOUT(label_text(dialog).endsWith(second), 10000);
            // The first answer only now, after the second one is shown.
            service.release_held();
            // Both checks over and every delivery made: the first answer found no label.
            QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->waitForDone(0), 10000);
            // waitForDone(0) tests the pool without blocking. A worker may have queued its result
            // just before the pool became idle, so the events are handled once more before the
            // label is judged.
            QCoreApplication::processEvents();
            QVERIFY2(label_text(dialog).endsWith(second), qPrintable(label_text(dialog)));
            QCOMPARE(service.request_count(), 2);
        });
    }

    void themeSwitchWhileChecking()
    {
        // The switch rebuilds the main window's widgets but keeps the dialog and its label.
        FakeService service;
        // The 300 ms leave the check pending while the theme is switched, so the answer arrives
        // after the window's widgets have been replaced.
        service.set_reply("/healthz", late_health(kNewHealth, 300));
        const ScopedEnv env("ONDREL_SERVICE_URL", service.base_url().toUtf8());
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            w.daylight_change->click();
            QVERIFY(!w.light_switch);
            QTRY_VERIFY_WITH_TIMEOUT(label_text(dialog).endsWith(status_paragraph(kNewHealthLine)), 10000);
            // The answer has to show in the dialog that was open all along, not in a new one built
            // by the switch.
            QCOMPARE(w.about_window.data(), dialog);
        });
    }

    void closingTheWindowEndsTheCheck()
    {
        FakeService service;
        FakeReply held = FakeReply::json(kNewHealth);
        held.mode = FakeReply::Mode::Stall;
        service.set_reply("/healthz", held);
        const ScopedEnv env("ONDREL_SERVICE_URL", service.base_url().toUtf8());
        // Held by pointer so that the test can destroy the window at a chosen moment, while the
        // request is still stalled.
        auto w = std::make_unique<MainWindow>(true, QString::fromLatin1(icon_base64));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        with_about_dialog(*w, [&](QDialog *) {
            QTRY_COMPARE_WITH_TIMEOUT(service.request_count(), 1, 10000);
            w->close();
        });
        w.reset();
        // Aborted with the window's calls, not left to run into its 3 s time-out.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(2500));
        service.release_stalled();
    }

    void switchBackAndForthWithDialogOpen()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        with_about_dialog(w, [&](QDialog *dialog) {
            const QColor lightBg = background_of(dialog);
            // Kept for comparing addresses only. The switch builds a new pane, so this pointer
            // must not be dereferenced afterwards.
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
            // The button belongs to the dialog and survives the first switch, so the same member
            // can be pressed again.
            w.daylight_change->click();
            QVERIFY(w.light_switch);
            QCOMPARE(w.daylight_change->text(), QStringLiteral("关灯"));
            QCOMPARE(w.title->icon_color, QStringLiteral("black"));
            // Exact equality: after switching back, nothing of the dark palette may remain in the
            // open dialog.
            QCOMPARE(background_of(dialog), lightBg);
        });
    }

    void freshStateAfterSwitch()
    {
        MainWindow w(true, QString::fromLatin1(icon_base64));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.text_output_history = {QStringLiteral("A"), QStringLiteral("B")};
        // Index 1 points at "B", the newest entry. The text put into the right pane below is not
        // part of the history.
        w.text_output_history_index = 1;
        w.text_input_box->setPlainText(QStringLiteral("left"));
        w.text_output_box->setPlainText(QStringLiteral("right"));
        w.enable_copy_translate->setChecked(true);
        w.mode_combo->setCurrentIndex(4);
        w.output_combo->setCurrentIndex(1);
        // Disabled here as it might be during a running translation; the rebuilt button has to
        // come up enabled.
        w.get_translate_button->setEnabled(false);
        // Moved to a corner so that the later check of the position means something: the switch
        // has to centre the window again.
        w.move(0, 0);
        // Called directly, with no About dialog ever opened, so the switch must also work without
        // one.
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
        // Both centres are rounded to whole pixels, so an odd width or height can shift them
        // slightly; two pixels in total are allowed.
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
        // The window closes from inside the dialog's modal loop. That loop has to end too, or the
        // helper would not return.
        with_about_dialog(w, [&](QDialog *) { w.close(); });
        QVERIFY(!w.isVisible());
        // Retried because the dialog may be destroyed in a later pass of the event loop than the
        // one that closed it.
        QTRY_VERIFY(w.about_window.isNull());
        // A close with no dialog ever opened is just a close.
        MainWindow other(true, QString::fromLatin1(icon_base64));
        other.show();
        QVERIFY(other.close());
    }
};

// Creates the application object and runs the private slots as tests, pairing each with its _data
// function. The class with Q_OBJECT is defined in a source file, so its moc output has to be
// included after it, as below.
QTEST_MAIN(TestClipboardAbout)
#include "TestClipboardAbout.moc"
