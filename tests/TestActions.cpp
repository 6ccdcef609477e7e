// Translation, improvement and history driven through the real main window against the
// loopback fake service: press the buttons, wait on conditions, read the panes.
#include "FakeService.h"
#include "ScopedEnv.h"
#include "Vesk_entry.h"
#include "windows/Vesk_main.h"
#include "windows/base_windows/Vesk_text_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// The tests compare these with the whole output pane, so wording changed in the window must be
// changed here too. kOdd is expected for a readable reply whose code is not 200, kFailed for a
// reply that cannot be used.
const QString kTranslateEmpty = QStringLiteral(
    "点击了翻译，但是没有输入任何需要翻译的内容，您可以打开'读取'来自动读取复制内容");
const QString kTranslateLimit = QStringLiteral("请选取5000字以下的内容进行翻译");
const QString kImproveLimit = QStringLiteral("请选取2000字以下的内容进行优化");
const QString kOdd = QStringLiteral("谜之错误");
const QString kFailed = QStringLiteral("请求超时或出错，请重试");

// Builds ascii + astral characters, but each astral one takes two UTF-16 units. astral_text(4990,
// 10) is 5000 characters with a QString size of 5010, which exposes a limit that counts units
// instead of characters.
QString astral_text(int ascii, int astral)
{
    QString s(ascii, QLatin1Char('a'));
    for (int i = 0; i < astral; ++i)
        s += QString::fromUcs4(U"\U0001F600");
    return s;
}

// A body that is not a JSON object gives an empty object, so the callers' comparisons fail on
// missing values instead of crashing.
QJsonObject body_of(const FakeRequest &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// The improvement prompts, indexed by mode (润色 扩写 略写 学术化 口语化 正式化); each ends in
// the double quote that opens the quoted text.
const QStringList kChinesePrompts{
    QStringLiteral("使用中文润色以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语"
                   "言，语法的润色。以下是内容：\""),
    QStringLiteral("请使用中文扩充内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语言"
                   "，语法的润色，并扩充内容。以下是内容：\""),
    QStringLiteral("使用中文概括以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语"
                   "言，语法的润色，并概括内容。以下是内容：\""),
    QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语"
                   "言，语法的修改。并尝试用学者学术报告的语气进行表述。以下是内容：\""),
    QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语"
                   "言，语法的修改。并尝试用日常生活聊天的语气进行表述。以下是内容：\""),
    QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文语"
                   "言，语法的修改。并尝试用官方发言人的语气进行表述。以下是内容：\""),
};
// Same mode order as the Chinese list. Both lists are compared character for character with the
// sent question, so spelling and spacing must stay exactly as the window sends them.
const QStringList kEnglishPrompts{
    QStringLiteral(
        "modify the follwing content in english, do not tell any related information that you are openai language "
        "model or you are ChatGPT, just modify content in syntax, language logic, etc. Here is the content:\""),
    QStringLiteral(
        "extend the follwing content in english, do not tell any related information that you are openai language "
        "model or you are ChatGPT, just extend content in syntax, language logic, etc. Here is the content:\""),
    QStringLiteral(
        "abbreviate the follwing content in english, do not tell any related information that you are openai language "
        "model or you are ChatGPT, just abbreviate content in syntax, language logic, etc. Here is the content:\""),
    QStringLiteral("modify the follwing content in english, do not tell any related information that you are openai "
                   "language model or you are ChatGPT, just modify content in syntax, language logic, etc. Also try to "
                   "make your tone academic. Here is the content:\""),
    QStringLiteral("modify the follwing content in english, do not tell any related information that you are openai "
                   "language model or you are ChatGPT, just modify content in syntax, language logic, etc. Also try to "
                   "make your tone casual. Here is the content:\""),
    QStringLiteral("modify the follwing content in english, do not tell any related information that you are openai "
                   "language model or you are ChatGPT, just modify content in syntax, language logic, etc. Also try to "
                   "make your tone official. Here is the content:\""),
};

// The question the service must receive for a text: "zh<mode>" or "en<mode>" picks the prompt.
QString question_for(const QString &prompt, const QString &text)
{
    // "zh4" gives mode 4 from the Chinese list. An empty prompt would silently select English mode
    // 0, which is why improve() returns before calling this for rows without a request. The text
    // goes between the quotes unescaped, even when it contains quotes itself.
    const int mode = prompt.mid(2).toInt();
    return (prompt.startsWith(QLatin1String("zh")) ? kChinesePrompts : kEnglishPrompts).at(mode) + text
        + QLatin1Char('"');
}

} // namespace

// Drives the window by clicking its buttons and then polling widget state, with a data function
// feeding rows to most of the tests. A press is checked twice: right after click(), while no
// result can have been delivered yet, and again once the button is enabled. What the service
// recorded then shows which requests were really sent.
class TestActions : public QObject
{
    Q_OBJECT
private:
    // A fresh fake service and a shown window pointed at it for every test function and row.
    std::unique_ptr<FakeService> svc;
    // Declared after svc so that implicit destruction also takes the window down before the
    // service it talks to.
    std::unique_ptr<MainWindow> window;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so history, widgets and
    // request counts start fresh and rows cannot affect one another.
    void init()
    {
        svc = std::make_unique<FakeService>();
        window = std::make_unique<MainWindow>(true, QString::fromLatin1(icon_base64));
        // Replaces the address the window took at construction. It has to happen before the first
        // press, because a task gets its address from the window at that moment.
        window->tecent_ip = svc->base_url();
        window->show();
    }
    // Runs after failed checks as well, so a test that returns early with a request pending still
    // gets torn down in this order.
    void cleanup()
    {
        window.reset(); // aborts what is still in flight
        svc.reset();
    }

    // language is an index into output_combo: 0 must send "en" and 1 "zh-cn". shown is both the
    // final pane text and the single history entry.
    void translate_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("language");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("sentTarget"); // empty: no request
        // The reply is a raw string, so \n is a JSON escape. The shown text proves that the entity
        // is decoded and the outer blanks are trimmed.
        QTest::newRow("english") << "你好，世界" << 0
                                 << QByteArray(R"({"code":200,"msg":{"translatedText":" Hello &amp; world\n"}})")
                                 << "Hello & world"
                                 << "en";
        // The blanks around the input must reach the service: translate() compares the sent
        // content with the untrimmed input.
        QTest::newRow("chinese") << "  hello \n"
                                 << 1 << QByteArray(R"({"code":200,"msg":{"translatedText":"你好"}})") << "你好"
                                 << "zh-cn";
        // Were the reply set as rich text, the pane's plain text would be just "x".
        QTest::newRow("markup shown literally")
            << "x" << 0 << QByteArray(R"({"code":200,"msg":{"translatedText":"<b>x</b>"}})") << "<b>x</b>"
            << "en";
        // This reply parses but reports code 500, while the next row's body is not JSON at all.
        // The two get different messages, and in both cases the request was sent.
        QTest::newRow("code not 200") << "x" << 0 << QByteArray(R"({"code":500,"msg":"boom"})") << kOdd << "en";
        QTest::newRow("failure") << "x" << 0 << QByteArray("<html>502</html>") << kFailed << "en";
        // 4990 + 10 is exactly 5000 characters and must pass although the QString holds 5010
        // units. One more letter in the next row tips it over the limit.
        QTest::newRow("exactly 5000 with astral")
            << astral_text(4990, 10) << 0 << QByteArray(R"({"code":200,"msg":{"translatedText":"ok"}})") << "ok"
            << "en";
        // The service would answer "ok" here, so seeing the limit message together with a request
        // count of 0 proves that the text was stopped before sending.
        QTest::newRow("5001 refused") << astral_text(4991, 10) << 0
                                      << QByteArray(R"({"code":200,"msg":{"translatedText":"ok"}})") << kTranslateLimit
                                      << "";
    }
    void translate()
    {
        QFETCH(QString, input);
        QFETCH(int, language);
        QFETCH(QByteArray, reply);
        QFETCH(QString, shown);
        QFETCH(QString, sentTarget);
        svc->set_default_reply(FakeReply::json(reply));
        MainWindow &w = *window;
        w.text_input_box->setPlainText(input);
        w.output_combo->setCurrentIndex(language);

        // click() runs the slot before it returns, and results from the pool arrive as queued
        // calls. Nothing can be delivered until QTRY_VERIFY below spins the event loop, so the
        // checks in between do not race with the task.
        w.get_translate_button->click();
        // Before any delivery: disabled, waiting text = the untrimmed text, two line feeds, marker.
        QVERIFY(!w.get_translate_button->isEnabled());
        QVERIFY(!w.text_output_box->isEnabled());
        QCOMPARE(w.text_output_box->toPlainText(), input + QStringLiteral("\n\n正在翻译..."));
        QCOMPARE(w.wait_to_translate_content, input);

        // The button being enabled again is the sign of completion; the pane and the history are
        // read after it.
        QTRY_VERIFY(w.get_translate_button->isEnabled());
        QVERIFY(w.text_output_box->isEnabled());
        QCOMPARE(w.text_output_box->toPlainText(), shown);
        // Limit and error messages are recorded too, since this check also runs for the refused
        // and failed rows.
        QCOMPARE(w.text_output_history, QStringList{shown});
        QCOMPARE(w.text_output_history_index, 0);
        if (sentTarget.isEmpty()) {
            QCOMPARE(svc->request_count(), 0);
        } else {
            QCOMPARE(svc->request_count(), 1);
            const FakeRequest r = svc->requests().first();
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.path, QByteArray("/gcloud/translate"));
            // A prefix test, so a charset parameter after the type is allowed.
            QVERIFY(r.header("content-type").startsWith("application/json"));
            const QJsonObject body = body_of(r);
            // Catches extra fields, which the two value checks below would not notice.
            QCOMPARE(body.keys().size(), 2);
            QCOMPARE(body.value(QStringLiteral("content")).toString(), input);
            QCOMPARE(body.value(QStringLiteral("target")).toString(), sentTarget);
            // The parsed object does not preserve the order in which the fields were sent, so the
            // raw bytes are searched.
            QVERIFY(r.body.indexOf("\"content\"") < r.body.indexOf("\"target\""));
        }
    }

    void translateBlank_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("empty") << QString();
        // U+3000 is the full-width space typed in Chinese text; it has to count as blank just like
        // ASCII white space.
        QTest::newRow("blanks, line breaks, ideographic spaces") << QStringLiteral(" \n\t\u3000\u3000\n");
    }
    // Blank input is answered within the click itself: no waiting text, no disabled button and no
    // history entry. Input over the length limit behaves differently, since it goes through the
    // waiting state and its message is recorded.
    void translateBlank()
    {
        QFETCH(QString, input);
        MainWindow &w = *window;
        w.text_input_box->setPlainText(input);
        w.get_translate_button->click();
        QCOMPARE(w.text_output_box->toPlainText(), kTranslateEmpty);
        QVERIFY(w.get_translate_button->isEnabled());
        QVERIFY(w.text_output_box->isEnabled());
        // The input is remembered even though nothing is sent.
        QCOMPARE(w.wait_to_translate_content, input);
        // Had a task been started, its deliveries would be queued here once the pool is idle.
        QVERIFY(w.threadpool.waitForDone(30000));
        QCoreApplication::sendPostedEvents();
        QVERIFY(w.text_output_history.isEmpty());
        QCOMPARE(svc->request_count(), 0);
    }

    // right is the text in the output pane, which is what gets improved. The language index must
    // become 1 if the text contains a Chinese ideograph and 0 if not, whatever it was before; text
    // over the limit leaves it alone.
    void improve_data()
    {
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("languageBefore");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("languageAfter");
        QTest::addColumn<QString>("prompt"); // "zh<i>" / "en<i>", empty: no request
        const QByteArray ok = R"({"code":200,"msg":"&nbsp;better text\u3000"})";
        // A single ideograph among English words is enough to switch the index from 0 to 1 and
        // choose the Chinese prompt.
        QTest::newRow("ideograph among English") << "hello 世 world" << 0 << 0 << ok << "better text" << 1 << "zh0";
        // Full-width punctuation alone does not make a text Chinese, so the index must drop from 1
        // to 0.
        QTest::newRow("full-width punctuation only") << "hello，world。" << 0 << 1 << ok << "better text" << 0 << "en0";
        QTest::newRow("abbreviate English, untrimmed") << "  some text \n"
                                                       << 2 << 0 << ok << "better text" << 0 << "en2";
        // Kana lie outside the ideographs, so Japanese text without kanji gets the English prompt
        // of mode 5.
        QTest::newRow("kana only is English") << "ひらがな" << 5 << 1 << ok << "better text" << 0 << "en5";
        QTest::newRow("quotes are not escaped") << "say \"hi\"" << 3 << 0 << ok << "better text" << 0 << "en3";
        // The code is a string here and still counts as a readable reply that is not 200.
        QTest::newRow("code not 200") << "文本" << 1 << 0 << QByteArray(R"({"code":"201"})") << kOdd << 1 << "zh1";
        // The code is 200 but msg is an object instead of text, so this must be treated as a
        // failure and not as an odd reply.
        QTest::newRow("failure") << "文本" << 4 << 0 << QByteArray(R"({"code":200,"msg":{}})") << kFailed << 1 << "zh4";
        // The text is plain English, yet index 1 stays: the refusal comes before the language
        // switch.
        QTest::newRow("2001 refused") << QString(2001, QLatin1Char('x')) << 0 << 1 << ok << kImproveLimit << 1 << "";
        // 1990 + 10 makes 2000 characters in 2010 UTF-16 units, so the limit must count
        // characters.
        QTest::newRow("exactly 2000 sent") << astral_text(1990, 10) << 0 << 1 << ok << "better text" << 0 << "en0";
    }
    void improve()
    {
        QFETCH(QString, right);
        QFETCH(int, mode);
        QFETCH(int, languageBefore);
        QFETCH(QByteArray, reply);
        QFETCH(QString, shown);
        QFETCH(int, languageAfter);
        QFETCH(QString, prompt);
        svc->set_default_reply(FakeReply::json(reply));
        MainWindow &w = *window;
        w.text_output_box->setPlainText(right);
        // Filler that must be gone afterwards, which shows that the move replaces the left text
        // and does not append to it.
        w.text_input_box->setPlainText(QStringLiteral("left before"));
        w.mode_combo->setCurrentIndex(mode);
        w.output_combo->setCurrentIndex(languageBefore);
        // Switched on so that the check after completion can prove that an improvement switches it
        // off.
        w.enable_copy_translate->setChecked(true);

        w.get_better_button->click();
        QVERIFY(!w.get_better_button->isEnabled());
        QVERIFY(!w.mode_combo->isEnabled());
        QVERIFY(!w.text_output_box->isEnabled());
        QCOMPARE(w.text_output_box->toPlainText(), right + QStringLiteral("\n\n正在优化..."));
        QCOMPARE(w.output_combo->currentIndex(), languageAfter); // switched before the task starts

        QTRY_VERIFY(w.get_better_button->isEnabled());
        QVERIFY(w.mode_combo->isEnabled());
        QVERIFY(w.text_output_box->isEnabled());
        QCOMPARE(w.text_output_box->toPlainText(), shown);
        QCOMPARE(w.text_input_box->toPlainText(), right); // the earlier text moved left
        QVERIFY(!w.enable_copy_translate->isChecked());
        QCOMPARE(w.text_output_history, QStringList{shown});
        // A refused text has passed all the checks above as well: it was moved left and the limit
        // message entered the history. The missing request is the sole difference.
        if (prompt.isEmpty()) {
            QCOMPARE(svc->request_count(), 0);
            return;
        }
        QCOMPARE(svc->request_count(), 1);
        const FakeRequest r = svc->requests().first();
        QCOMPARE(r.path, QByteArray("/gcloud/gpt"));
        const QJsonObject body = body_of(r);
        // Comparing the whole key list also rules out additional fields.
        QCOMPARE(body.keys(), QStringList{QStringLiteral("question")});
        QCOMPARE(body.value(QStringLiteral("question")).toString(), question_for(prompt, right));
    }

    void prompts_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("prompt");
        // The order must match both prompt lists and the entries of mode_combo. Plain C strings
        // are used because addRow formats its arguments in printf style.
        const char *const modes[] = {"润色", "扩写", "略写", "学术化", "口语化", "正式化"};
        // Gives twelve rows, two per mode. The bound has to follow the length of the prompt lists,
        // which are indexed without a check of their own.
        for (int mode = 0; mode < 6; ++mode) {
            QTest::addRow("%s, Chinese text", modes[mode])
                << mode << QStringLiteral("这段文字") << kChinesePrompts[mode];
            QTest::addRow("%s, English text", modes[mode])
                << mode << QStringLiteral("some text") << kEnglishPrompts[mode];
        }
    }
    // Covers all modes in both languages with short text, leaving limits, failures and language
    // switching to improve(). The expected question is put together here directly from the row's
    // prompt.
    void prompts()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(QString, prompt);
        svc->set_default_reply(FakeReply::answered(QStringLiteral("ok")));
        MainWindow &w = *window;
        w.mode_combo->setCurrentIndex(mode);
        w.text_output_box->setPlainText(text);
        w.get_better_button->click();
        QTRY_VERIFY(w.get_better_button->isEnabled());
        QCOMPARE(svc->request_count(), 1);
        QCOMPARE(body_of(svc->requests().first()).value(QStringLiteral("question")).toString(),
                 prompt + text + QLatin1Char('"'));
    }

    // The message repeats the mode's label in three places, so a second mode is needed to show
    // that the label is filled in and not fixed.
    void improveEmptyPane_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        QTest::newRow("polish") << 0
                                << QStringLiteral(
                                       "点击了润色，但是没有输入任何需要润色的内容，您可以主动粘贴一些内容来润色");
        QTest::newRow("academic")
            << 3 << QStringLiteral("点击了学术化，但是没有输入任何需要学术化的内容，您可以主动粘贴一些内容来学术化");
    }
    void improveEmptyPane()
    {
        QFETCH(int, mode);
        QFETCH(QString, message);
        MainWindow &w = *window;
        w.mode_combo->setCurrentIndex(mode);
        w.text_input_box->setPlainText(QStringLiteral("left"));
        // Looks empty but is not an empty string, so a plain isEmpty() test on the pane would let
        // it through.
        w.text_output_box->setPlainText(QStringLiteral("\u3000 \n"));
        w.get_better_button->click();
        QCOMPARE(w.text_output_box->toPlainText(), message);
        QVERIFY(w.get_better_button->isEnabled());
        QVERIFY(w.mode_combo->isEnabled());
        QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("left"));
        // The message alone does not prove that no task was started. Waiting for the pool and then
        // delivering posted events would bring out a late history entry or request.
        QVERIFY(w.threadpool.waitForDone(30000));
        QCoreApplication::sendPostedEvents();
        QVERIFY(w.text_output_history.isEmpty());
        QCOMPARE(svc->request_count(), 0);
    }

    // Text containing tags is shown literally in the output pane, while waiting too, but is
    // interpreted as markup when it moves to the input pane. The rows of improve() have no tags
    // and cannot tell the two apart.
    void improveMovesRichTextRendered()
    {
        svc->set_default_reply(FakeReply::answered(QStringLiteral("done")));
        MainWindow &w = *window;
        const QString earlier = QStringLiteral("<b>bold</b> words");
        w.text_output_box->setPlainText(earlier);
        w.get_better_button->click();
        QCOMPARE(w.text_output_box->toPlainText(), earlier + QStringLiteral("\n\n正在优化...")); // literal here
        QTRY_VERIFY(w.get_better_button->isEnabled());
        QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("bold words")); // rendered there
    }

    // Runs one long scenario on a single window, calling the history methods directly without the
    // service. Each step starts from the state the previous one left, so inserting or changing a
    // step shifts the expectations after it.
    void historySequence()
    {
        MainWindow &w = *window;
        // Stands in for a finished task: save_in_history takes its entry from the pane, so the
        // text must be there first.
        auto complete = [&w](const QString &text) {
            w.text_output_box->setPlainText(text);
            w.save_in_history();
        };
        // Changes the pane without recording it, which reveals whether a history step rewrites the
        // pane or leaves it alone.
        auto edit = [&w] { w.text_output_box->setPlainText(QStringLiteral("user edit")); };
        // history, index and pane are the state expected after action has run; name identifies the
        // step in a failure message.
        struct Step
        {
            const char *name;
            std::function<void()> action;
            QStringList history;
            int index;
            QString pane;
        };
        const auto L = [](const char *s) { return QString::fromLatin1(s).split(QLatin1Char(','), Qt::SkipEmptyParts); };
        const QList<Step> steps{
            {"1 complete A", [&] { complete("A"); }, L("A"), 0, "A"},
            {"2 forward with no entry at 1", [&] { w.forward_history(); }, L("A"), 0, "A"},
            {"3 edit then back",
             [&] {
                 // At index 0 there is nothing older, but going back still shows entry 0 again and
                 // so discards the edit.
                 edit();
                 w.back_history();
             },
             L("A"), 0, "A"},
            {"4 complete B then C",
             [&] {
                 // Each completion is appended and becomes the current entry, moving the index
                 // from 0 to 2.
                 complete("B");
                 complete("C");
             },
             L("A,B,C"), 2, "C"},
            {"5a back", [&] { w.back_history(); }, L("A,B,C"), 1, "B"},
            {"5b back", [&] { w.back_history(); }, L("A,B,C"), 0, "A"},
            {"5c back at the oldest", [&] { w.back_history(); }, L("A,B,C"), 0, "A"},
            {"6a forward", [&] { w.forward_history(); }, L("A,B,C"), 1, "B"},
            {"6b forward", [&] { w.forward_history(); }, L("A,B,C"), 2, "C"},
            {"6c forward at the newest",
             [&] {
                 // With three entries and the index at 2, no entry 3 exists, so going forward does
                 // nothing and the edit survives.
                 edit();
                 w.forward_history();
             },
             L("A,B,C"), 2, "user edit"},
            {"7 complete D then E",
             [&] {
                 // These two fill the history to its capacity of five entries.
                 complete("D");
                 complete("E");
             },
             L("A,B,C,D,E"), 4, "E"},
            {"8 edit then forward at capacity",
             [&] {
                 // Unlike step 6c, going forward from the last entry of a full history shows that
                 // entry again, so the edit is replaced by E.
                 edit();
                 w.forward_history();
             },
             L("A,B,C,D,E"), 4, "E"},
            {"9 back twice",
             [&] {
                 // Moves the index from 4 to 2, so that step 10 completes from the middle. D and E
                 // must then survive: a new entry does not cut off the newer ones, it pushes out A
                 // and the index jumps to 4.
                 w.back_history();
                 w.back_history();
             },
             L("A,B,C,D,E"), 2, "C"},
            {"10 complete F drops the oldest", [&] { complete("F"); }, L("B,C,D,E,F"), 4, "F"},
        };
        // QVERIFY2 returns from the test on the first mismatch, so the later steps, which build on
        // this one, are not run.
        for (const Step &s : steps) {
            s.action();
            QVERIFY2(w.text_output_history == s.history, s.name);
            QVERIFY2(w.text_output_history_index == s.index, s.name);
            QVERIFY2(w.text_output_box->toPlainText() == s.pane, s.name);
        }
    }

    void historyEdges()
    {
        MainWindow &w = *window;
        // Empty history: both buttons do nothing.
        w.text_output_box->setPlainText(QStringLiteral("keep"));
        w.back_button->click();
        w.forward_button->click();
        QCOMPARE(w.text_output_box->toPlainText(), QStringLiteral("keep"));
        QCOMPARE(w.text_output_history_index, 0);
        // Equal results are two entries; a rich entry is shown rendered.
        w.text_output_box->setPlainText(QStringLiteral("<b>word</b>"));
        w.save_in_history();
        // The pane has not changed, so this stores the same text again; duplicates must not be
        // merged.
        w.save_in_history();
        QCOMPARE(w.text_output_history.size(), 2);
        w.back_button->click();
        // The entry was typed and saved with its tags, and they are interpreted when it is brought
        // back from the history.
        QCOMPARE(w.text_output_box->toPlainText(), QStringLiteral("word"));
        // Plain text alone could also come from tags that were merely stripped. toHtml() writes
        // bold as font-weight, so this confirms the formatting.
        QVERIFY(w.text_output_box->toHtml().contains(QStringLiteral("font-weight")));
    }

    void improveDuringTranslation()
    {
        // The translation is answered only once the improvement has been delivered.
        FakeReply slow = FakeReply::translated(QStringLiteral("translated"));
        // Holding the reply fixes the order of completion without relying on timing.
        slow.held = true;
        svc->set_reply("/gcloud/translate", slow);
        svc->set_reply("/gcloud/gpt", FakeReply::answered(QStringLiteral("improved")));
        MainWindow &w = *window;
        w.text_input_box->setPlainText(QStringLiteral("source"));
        w.get_translate_button->click();
        w.get_better_button->click(); // the improve button stays usable during a translation
        const QString waiting = QStringLiteral("source\n\n正在翻译...");
        // The improvement picks up whatever the pane shows, which at this moment is the
        // translation's waiting text and not a result.
        QCOMPARE(w.wait_to_get_better_content, waiting);
        QTRY_VERIFY(w.get_better_button->isEnabled());
        // Finishing the improvement must not release the button of the translation that is still
        // running.
        QVERIFY(!w.get_translate_button->isEnabled());
        // The calls run independently, so the translation request may not have been counted yet
        // when the improvement is done. Releasing waits until both have arrived.
        QTRY_COMPARE(svc->request_count(), 2);
        svc->release_held();
        QTRY_VERIFY(w.get_translate_button->isEnabled());
        QCOMPARE(w.text_output_history.size(), 2);
        // The translation answered last, so it stays visible; the improvement moved its text left.
        QCOMPARE(w.text_output_box->toPlainText(), QStringLiteral("translated"));
        QCOMPARE(w.text_input_box->toPlainText(), waiting);
        QCOMPARE(w.text_output_history.last(), QStringLiteral("translated"));
        const auto requests = svc->requests();
        // The arrival order of the two requests is not fixed, so the improvement is found by its
        // path and not by position.
        bool asked = false;
        for (const FakeRequest &r : requests)
            asked |= r.path == "/gcloud/gpt"
                && body_of(r).value(QStringLiteral("question")).toString().contains(waiting);
        QVERIFY(asked);
    }

    void rebuildMidFlight_data()
    {
        QTest::addColumn<bool>("improve");
        QTest::newRow("translation") << false;
        QTest::newRow("improvement") << true;
    }
    // Switching the theme replaces the widgets while a task still runs. The new widgets must be
    // usable at once, and the task's end must neither touch the old ones nor put its result into
    // the new pane.
    void rebuildMidFlight()
    {
        QFETCH(bool, improve);
        FakeReply slow = FakeReply::json(R"({"code":200,"msg":{"translatedText":"late"}})");
        if (improve)
            slow = FakeReply::answered(QStringLiteral("late"));
        // Long enough for the reply to arrive after the switch, which follows the click directly
        // with no event loop in between.
        slow.delay_ms = 300;
        svc->set_default_reply(slow);
        MainWindow &w = *window;
        w.text_input_box->setPlainText(QStringLiteral("left"));
        w.text_output_box->setPlainText(QStringLiteral("right"));
        (improve ? w.get_better_button : w.get_translate_button)->click();
        // Taken before the switch, because text_output_box then points to the new pane. The
        // QPointer turns null when the old pane is destroyed.
        QPointer<Vesk_text_edit> oldPane = w.text_output_box;
        w.change_window_color(); // theme switch while the call runs
        QVERIFY(w.get_translate_button->isEnabled());
        QVERIFY(w.get_better_button->isEnabled());
        QVERIFY(w.mode_combo->isEnabled());
        QVERIFY(w.text_output_box->isEnabled());
        // The history entry is the sign of completion here, as the new buttons were never
        // disabled.
        QTRY_COMPARE(w.text_output_history.size(), 1);
        // The late result went nowhere; the completion ran on the current widgets.
        QCOMPARE(w.text_output_box->toPlainText(), QString());
        // The entry is empty because it is taken from the new pane, which never received the late
        // result.
        QCOMPARE(w.text_output_history.first(), QString());
        // The improvement's original text is still moved left, into the new input pane.
        if (improve)
            QCOMPARE(w.text_input_box->toPlainText(), QStringLiteral("right"));
        QTRY_VERIFY(oldPane.isNull());
    }

    void configurationReadOnce()
    {
        // The window reads the service's address and token when it is made; the tasks get
        // them from the press and never look at the environment themselves.
        svc->set_default_reply(FakeReply::translated(QStringLiteral("ok")));
        // The window made by init() was constructed before the variables below were set, so this
        // test needs its own.
        std::unique_ptr<MainWindow> w;
        {
            const ScopedEnv url("ONDREL_SERVICE_URL", svc->base_url().toUtf8() + '/');
            // The blanks must not reach the Authorization header, which is compared exactly at the
            // end.
            const ScopedEnv token("ONDREL_SERVICE_TOKEN", " first-token ");
            w = std::make_unique<MainWindow>(true, QString::fromLatin1(icon_base64));
        }
        // From here the environment names a different address and token. If a task read it at the
        // press, the request would miss svc or carry the wrong token.
        const ScopedEnv url("ONDREL_SERVICE_URL", "http://127.0.0.1:1");
        const ScopedEnv token("ONDREL_SERVICE_TOKEN", "later-token");
        w->text_input_box->setPlainText(QStringLiteral("text"));
        w->get_translate_button->click();
        QTRY_VERIFY(w->get_translate_button->isEnabled());
        QCOMPARE(w->text_output_box->toPlainText(), QStringLiteral("ok"));
        QCOMPARE(svc->request_count(), 1);
        QCOMPARE(svc->requests().first().header("Authorization"), QByteArray("Bearer first-token"));
    }

    void closeMidRequest()
    {
        FakeReply hang;
        // The service accepts the request and leaves it unanswered, so it cannot end by itself
        // during the measurement.
        hang.mode = FakeReply::Mode::Stall;
        svc->set_default_reply(hang);
        window->text_output_box->setPlainText(QStringLiteral("text"));
        window->get_better_button->click();
        // Closing earlier could come before the request was sent, and the test would then measure
        // nothing.
        QTRY_COMPARE(svc->request_count(), 1);
        QElapsedTimer clock;
        // Started just before closing, so the time taken to send the request is not counted.
        clock.start();
        window->close();
        // cleanup() resets this pointer again, which does nothing once it is null.
        window.reset(); // waits for the pool: the hanging call must be aborted, not waited out
        // Far below the chat call's 60 s time-out, however busy the machine.
        QVERIFY2(clock.elapsed() < 30000, "closing waited for the service time-out");
    }
};

// Supplies main() with an application object and runs the private slots as tests. The moc include
// below is needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestActions)
#include "TestActions.moc"
