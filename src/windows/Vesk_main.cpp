#include "Vesk_main.h"

#include "core/http_exchange.h"
#include "core/service_health.h"
#include "core/text_utils.h"
#include "gui/background_clipboard.h"
#include "gui/icon_font.h"
#include "ondrel_version.h"
#include "windows/base_windows/Vesk_text_edit.h"
#include "windows/base_windows/Vesk_title_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QSysInfo>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

const QString kTranslateEmpty = QStringLiteral(
    "点击了翻译，但是没有输入任何需要翻译的内容，您可以打开'读取'来自动读取复制内容");
const QString kTranslating = QStringLiteral("正在翻译...");
const QString kTranslateLimit = QStringLiteral("请选取5000字以下的内容进行翻译");
const QString kImproving = QStringLiteral("正在优化...");
const QString kImproveLimit = QStringLiteral("请选取2000字以下的内容进行优化");
constexpr qsizetype kTranslateMax = 5000;
constexpr qsizetype kImproveMax = 2000;

const QString kInputPlaceholder = QStringLiteral("勾选'读取'后，这里将显示所有电脑复制的文本内容；\n"
                                                 "\n"
                                                 "\n"
                                                 "\n"
                                                 "Ctrl+('鼠标滚轮'或'-/=')可调整字体大小。");
const QString kOutputPlaceholder = QStringLiteral("\u2018翻译\u2019将翻译\u2190左侧文本框内容至下面选项中的目标语言；\n"
                                                  "\n"
                                                  "'优化（润色/扩写/略写）'将根据下方选项来优化\u2192右侧文本框内容\n"
                                                  "\n"
                                                  "优化前的内容将移至左侧并取消'读取'勾选。\n"
                                                  "\n"
                                                  "点击'关于'来获取更多信息");
// The texts of the first screen; the glyph warm-up draws them too.
const QString kWindowTitle = QStringLiteral("Ondrel助手");
const QString kTranslateLabel = QStringLiteral("翻译");
const QString kAboutLabel = QStringLiteral("关于");
const QString kReadCopyLabel = QStringLiteral("读取复制内容");
const QString kStayOnTopLabel = QStringLiteral("窗口置顶");
const QStringList kModeItems = {QStringLiteral("润色"),   QStringLiteral("扩写"),   QStringLiteral("略写"),
                                QStringLiteral("学术化"), QStringLiteral("口语化"), QStringLiteral("正式化")};
const QStringList kTargetLanguages = {QStringLiteral("English"), QStringLiteral("中文")};

// Fills a combo box the same way for both boxes: model, own delegate, font, then tool tip.
void fill_combo(QComboBox *combo, const QStringList &texts, const QFont &font, const QString &tip)
{
    auto *model = new QStandardItemModel(combo);
    for (const QString &text : texts)
        model->appendRow(new QStandardItem(text));
    auto *delegate = new NoLeadingSpaceDelegate(combo);
    combo->setFont(font);
    combo->setItemDelegate(delegate);
    combo->setModel(model);
    combo->setToolTip(tip);
}

// The smaller font of the check boxes, combo boxes and the About button.
QFont small_font_of(QFont font)
{
    font.setPointSize(font.pointSize() - (vesk_os_kind(QSysInfo::prettyProductName()) == QLatin1String("mac") ? 4 : 2));
    return font;
}

} // namespace

void NoLeadingSpaceDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->text = ondrel::trimmed(option->text);
}

QString ondrel_service_base_url()
{
    QString url = qEnvironmentVariable("ONDREL_SERVICE_URL").trimmed();
    if (url.isEmpty())
        url = QStringLiteral("http://127.0.0.1:8787");
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QByteArray ondrel_service_token()
{
    return qgetenv("ONDREL_SERVICE_TOKEN").trimmed();
}

QString ondrel_capture_tooltip(const QString &platform_name, bool background_capture)
{
    const QString tip = QStringLiteral("启用读取剪切板功能");
    if (background_capture || !platform_name.startsWith(QLatin1String("wayland")))
        return tip;
    return tip
        + QStringLiteral("\n此桌面（如 GNOME）不让程序在后台读取剪贴板：在别处复制的内容在回到本窗口时读入。"
                         "\n以 QT_QPA_PLATFORM=xcb 启动本程序则可在后台随时读取。");
}

void warm_up_main_window_glyphs()
{
    // Rasterising glyphs (FreeType) is most of the window's first paint, and the glyph caches
    // belong to the fonts, not to widgets: drawing the first screen's texts in their fonts off
    // screen while the splash idles leaves the first paint only blitting them.
    // Registering the icon font empties Qt's font caches, so it comes first.
    ondrel::remix_font_family();
    // Small enough to stay off malloc's mmap threshold: freeing a larger block would raise the
    // threshold and keep the window's later image buffers in the heap.
    const QRect canvas_rect(0, 0, 400, 80);
    QImage canvas(canvas_rect.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    const auto draw = [&painter, canvas_rect](const QFont &font, const QStringList &texts) {
        painter.setFont(font);
        for (const QString &text : texts)
            for (const QString &paragraph : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                painter.drawText(canvas_rect, Qt::TextWordWrap, paragraph);
    };
    QFont bold = QApplication::font();
    bold.setBold(true);
    // The combo boxes show their first entries; the improve button is labelled with the first mode.
    draw(bold, {kWindowTitle});
    draw(QApplication::font(), {kInputPlaceholder, kOutputPlaceholder, kTranslateLabel, kModeItems.first()});
    draw(small_font_of(QApplication::font()),
         {kReadCopyLabel, kStayOnTopLabel, kAboutLabel, kTargetLanguages.first(), kModeItems.first()});
    painter.end();
    // The buttons' glyph icons at the default icon size, full and at the small buttons' scale.
    const QSize icon_size(16, 16);
    for (const char *name : {"subtract-fill", "add-fill", "close-fill", "translate", "lightbulb-flash-line"})
        ondrel::remix_icon(QString::fromLatin1(name), Qt::black).pixmap(icon_size);
    for (const char *name : {"eye-2-line", "arrow-go-back-fill", "arrow-go-forward-fill"})
        ondrel::remix_icon(QString::fromLatin1(name), Qt::black, 0.8).pixmap(icon_size);
}

MainWindow::MainWindow(bool light_switch_, const QString &icon_base64) : Vesk_window_frame(light_switch_, icon_base64)
{
    version = QStringLiteral(ONDREL_VERSION);
    setWindowTitle(kWindowTitle);
    tecent_ip = ondrel_service_base_url();
    service_token = ondrel_service_token();

    font = QFont();
    current_font_size = font.pointSize();
    small_font = small_font_of(QFont());

    text_output_history_index = 0;
    maximum_output_history = 5;
    text_output_history.clear();

    timer.start(1000);
    connect(&timer, &QTimer::timeout, this, &MainWindow::catch_clip_board);
    // The poll alone would leave a copy made elsewhere out of the pane for up to a second
    // after the user comes back, and on Wayland Qt hears of that copy only then: look at once.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            catch_clip_board();
    });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &MainWindow::catch_clip_board);
    background_clipboard = ondrel::BackgroundClipboard::create(QGuiApplication::platformName());
    if (background_clipboard)
        connect(background_clipboard.get(), &ondrel::BackgroundClipboard::changed, this, &MainWindow::catch_clip_board);

    wait_to_translate_content.clear();
    wait_to_get_better_content.clear();
    mode_items = kModeItems;
    get_better_chinese_prompt = {
        QStringLiteral("使用中文润色以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中"
                       "文语言，语法的润色。以下是内容：\""),
        QStringLiteral("请使用中文扩充内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中文"
                       "语言，语法的润色，并扩充内容。以下是内容：\""),
        QStringLiteral("使用中文概括以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中"
                       "文语言，语法的润色，并概括内容。以下是内容：\""),
        QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中"
                       "文语言，语法的修改。并尝试用学者学术报告的语气进行表述。以下是内容：\""),
        QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中"
                       "文语言，语法的修改。并尝试用日常生活聊天的语气进行表述。以下是内容：\""),
        QStringLiteral("使用中文修改以下内容，你的回复中不可以含有任何关于你是ChatGPT或者openai模型的信息，仅对内容做中"
                       "文语言，语法的修改。并尝试用官方发言人的语气进行表述。以下是内容：\""),
    };
    get_better_english_prompt = {
        QStringLiteral(
            "modify the follwing content in english, do not tell any related information that you are openai language "
            "model or you are ChatGPT, just modify content in syntax, language logic, etc. Here is the content:\""),
        QStringLiteral(
            "extend the follwing content in english, do not tell any related information that you are openai language "
            "model or you are ChatGPT, just extend content in syntax, language logic, etc. Here is the content:\""),
        QStringLiteral("abbreviate the follwing content in english, do not tell any related information that you are "
                       "openai language model or you are ChatGPT, just abbreviate content in syntax, language logic, "
                       "etc. Here is the content:\""),
        QStringLiteral("modify the follwing content in english, do not tell any related information that you are "
                       "openai language model or you are ChatGPT, just modify content in syntax, language logic, etc. "
                       "Also try to make your tone academic. Here is the content:\""),
        QStringLiteral("modify the follwing content in english, do not tell any related information that you are "
                       "openai language model or you are ChatGPT, just modify content in syntax, language logic, etc. "
                       "Also try to make your tone casual. Here is the content:\""),
        QStringLiteral("modify the follwing content in english, do not tell any related information that you are "
                       "openai language model or you are ChatGPT, just modify content in syntax, language logic, etc. "
                       "Also try to make your tone official. Here is the content:\""),
    };

    set_widgets();
}

MainWindow::~MainWindow()
{
    // A closed window must not sit out a 60 s time-out: abort what is in flight (again, for a
    // task that was still queued) until the pool is idle. Late deliveries die with the widgets.
    do {
        ondrel::service::abort_all_calls();
    } while (!threadpool.waitForDone(50));
    // Carriers of finished tasks are deleted through the event loop, which no longer runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void MainWindow::set_widgets()
{
    choose_style();
    icon_color = light_switch ? QStringLiteral("black") : QStringLiteral("white");
    const QColor color(icon_color);

    text_input_box = new Vesk_text_edit;
    text_input_box->setPlaceholderText(kInputPlaceholder);
    text_input_box->setFont(font);

    text_output_box = new Vesk_text_edit;
    text_output_box->setPlaceholderText(kOutputPlaceholder);
    text_output_box->setFont(font);

    enable_copy_translate = new QCheckBox(kReadCopyLabel);
    enable_copy_translate->setFont(small_font);
    enable_copy_translate->setToolTip(
        ondrel_capture_tooltip(QGuiApplication::platformName(), background_clipboard != nullptr));
    enable_copy_translate->setChecked(false);

    stay_on_top = new QCheckBox(kStayOnTopLabel);
    stay_on_top->setFont(small_font);
    stay_on_top->setToolTip(QStringLiteral("是否让本窗口始终处于最前面"));
    stay_on_top->setChecked(false);
    connect(stay_on_top, &QCheckBox::stateChanged, this, &MainWindow::set_window_top);

    translate_button_text = kTranslateLabel;
    get_translate_button = new QPushButton(translate_button_text);
    get_translate_button->setToolTip(QStringLiteral("<-将翻译左侧输入框内容"));
    get_translate_button->setIcon(ondrel::remix_icon(QStringLiteral("translate"), color));
    connect(get_translate_button, &QPushButton::clicked, this, &MainWindow::translate_button_was_clicked);

    mode_combo = new QComboBox;
    fill_combo(mode_combo, mode_items, small_font, QStringLiteral("选择文本优化模式"));
    connect(mode_combo, &QComboBox::currentIndexChanged, this, &MainWindow::mode_change);
    better_button_text = ondrel::trimmed(mode_combo->currentText());

    get_better_button = new QPushButton(better_button_text);
    get_better_button->setToolTip(QStringLiteral("将优化右侧输入框内容->"));
    get_better_button->setIcon(ondrel::remix_icon(QStringLiteral("lightbulb-flash-line"), color));
    connect(get_better_button, &QPushButton::clicked, this, &MainWindow::better_button_was_clicked);

    about_button_text = kAboutLabel;
    about_button = new QPushButton(about_button_text);
    about_button->setFont(small_font);
    about_button->setToolTip(QStringLiteral("帮助及信息"));
    about_button->setIcon(ondrel::remix_icon(QStringLiteral("eye-2-line"), color, 0.8));
    connect(about_button, &QPushButton::clicked, this, &MainWindow::about_button_was_clicked);

    output_combo = new QComboBox;
    fill_combo(output_combo, kTargetLanguages, small_font, QStringLiteral("选择翻译成的目标语言"));

    back_button = new QPushButton;
    back_button->setToolTip(QStringLiteral("翻译或优化内容回退"));
    back_icon = ondrel::remix_icon(QStringLiteral("arrow-go-back-fill"), color, 0.8);
    back_button->setIcon(back_icon);
    connect(back_button, &QPushButton::clicked, this, &MainWindow::back_history);

    forward_button = new QPushButton;
    forward_button->setToolTip(QStringLiteral("翻译或优化内容前进"));
    forward_icon = ondrel::remix_icon(QStringLiteral("arrow-go-forward-fill"), color, 0.8);
    forward_button->setIcon(forward_icon);
    connect(forward_button, &QPushButton::clicked, this, &MainWindow::forward_history);

    auto *out_layout = new QVBoxLayout;
    auto *layout = new QHBoxLayout;
    auto *leftsidelayout = new QVBoxLayout;
    auto *midsidelayout = new QVBoxLayout;
    auto *rightsidelayout = new QVBoxLayout;
    auto *leftside_bottom_layout = new QHBoxLayout;
    auto *rightside_bottom_layout = new QHBoxLayout;

    out_layout->addWidget(title);
    out_layout->addLayout(layout);
    layout->addLayout(leftsidelayout);
    layout->addLayout(midsidelayout);
    layout->addLayout(rightsidelayout);
    leftsidelayout->addWidget(text_input_box);
    leftsidelayout->addLayout(leftside_bottom_layout);
    leftside_bottom_layout->addWidget(enable_copy_translate);
    leftside_bottom_layout->addWidget(stay_on_top);
    midsidelayout->addWidget(get_translate_button);
    midsidelayout->addWidget(get_better_button);
    midsidelayout->addWidget(about_button);
    rightsidelayout->addWidget(text_output_box);
    rightsidelayout->addLayout(rightside_bottom_layout);
    rightside_bottom_layout->addWidget(output_combo);
    rightside_bottom_layout->addWidget(mode_combo);
    rightside_bottom_layout->addWidget(back_button);
    rightside_bottom_layout->addWidget(forward_button);

    widget = new QWidget;
    widget->setLayout(out_layout);
    widget->setStyleSheet(QStringLiteral("\n            border-radius: 10;\n        "));
    route_hover_moves(widget);
    setCentralWidget(widget);
    // Before the first show Qt has not yet given the window its layout size, so centring by
    // the provisional 640x480 would leave it off-centre; take that size now (Qt would at show).
    if (!isVisible() && !testAttribute(Qt::WA_Resized))
        adjustSize();
    center();
}

void MainWindow::route_hover_moves(QWidget *root)
{
    // The central widget covers the whole window, so plain moves would never reach the
    // resize handlers. Tracking on it lets moves over its margins propagate to the window;
    // entering any child hands the cursor back to that child.
    root->setMouseTracking(true);
    const auto children = root->findChildren<QWidget *>();
    for (QWidget *child : children)
        child->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Enter && watched != widget && !mousePressed && os != QLatin1String("mac")) {
        move_case = 0;
        setCursor(QCursor(Qt::ArrowCursor));
    }
    return Vesk_window_frame::eventFilter(watched, event);
}

void MainWindow::set_window_top()
{
    setWindowFlag(Qt::WindowStaysOnTopHint, stay_on_top->isChecked());
    show();
}

void MainWindow::mode_change()
{
    better_button_text = ondrel::trimmed(mode_combo->currentText());
    get_better_button->setText(better_button_text);
}

void MainWindow::apply_font_size()
{
    QFont f = text_input_box->font();
    // setPointSize refuses sizes <= 0 anyway; skipping it spares the warning it prints.
    if (current_font_size > 0)
        f.setPointSize(current_font_size);
    text_input_box->setFont(f);
    text_output_box->setFont(f);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_Equal) {
        current_font_size += 1;
    } else if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_Minus) {
        current_font_size -= 1;
    } else {
        Vesk_window_frame::keyPressEvent(event);
        return;
    }
    apply_font_size();
}

void MainWindow::wheelEvent(QWheelEvent *event)
{
    if (event->modifiers() != Qt::ControlModifier) {
        Vesk_window_frame::wheelEvent(event);
        return;
    }
    if (event->angleDelta().y() > 0)
        current_font_size += 1;
    else
        current_font_size -= 1;
    apply_font_size();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (about_window)
        about_window->close();
    Vesk_window_frame::closeEvent(event);
}

// ---- Translation -------------------------------------------------------------------------

void MainWindow::translate_button_was_clicked()
{
    wait_to_translate_content = text_input_box->toPlainText();
    if (ondrel::is_blank(wait_to_translate_content)) {
        text_output_box->setPlainText(kTranslateEmpty);
        return;
    }
    const QString target = output_combo->currentIndex() == 1 ? QStringLiteral("zh-cn") : QStringLiteral("en");
    auto *worker = new Worker(&MainWindow::cloud_translate, wait_to_translate_content, target, service_endpoint());
    connect(worker->signals, &WorkerSignals::result, text_output_box, &QTextEdit::setPlainText);
    connect(worker->signals, &WorkerSignals::finished, this, &MainWindow::finish_translate);
    threadpool.start(worker);
    text_output_box->setEnabled(false);
    get_translate_button->setEnabled(false);
    text_output_box->setPlainText(wait_to_translate_content + QStringLiteral("\n\n") + kTranslating);
}

QString MainWindow::cloud_translate(const QString &content, const QString &target,
                                    const ondrel::service::Endpoint &service, const Worker::ProgressCallback &)
{
    if (ondrel::code_point_count(content) > kTranslateMax)
        return kTranslateLimit;
    return ondrel::service::translate(service, content, target);
}

void MainWindow::finish_translate()
{
    text_output_box->setEnabled(true);
    get_translate_button->setEnabled(true);
    save_in_history();
}

// ---- Improvement -------------------------------------------------------------------------

void MainWindow::better_button_was_clicked()
{
    wait_to_get_better_content = text_output_box->toPlainText();
    if (ondrel::is_blank(wait_to_get_better_content)) {
        const QString label = get_better_button->text();
        text_output_box->setPlainText(QStringLiteral("点击了") + label + QStringLiteral("，但是没有输入任何需要")
                                      + label + QStringLiteral("的内容，您可以主动粘贴一些内容来") + label);
        return;
    }
    get_better_button->setEnabled(false);
    mode_combo->setEnabled(false);
    text_output_box->setEnabled(false);
    do_modify();
}

void MainWindow::do_modify()
{
    text_output_box->setPlainText(wait_to_get_better_content + QStringLiteral("\n\n") + kImproving);
    QString question;
    if (ondrel::code_point_count(wait_to_get_better_content) <= kImproveMax) {
        const int mode = mode_combo->currentIndex();
        QString prompt;
        if (is_contains_chinese(wait_to_get_better_content)) {
            output_combo->setCurrentIndex(1);
            prompt = get_better_chinese_prompt.value(mode);
        } else {
            output_combo->setCurrentIndex(0);
            prompt = get_better_english_prompt.value(mode);
        }
        question = prompt + wait_to_get_better_content + QLatin1Char('"');
    }
    auto *worker = new Worker(&MainWindow::cloud_modify, wait_to_get_better_content, question, service_endpoint());
    connect(worker->signals, &WorkerSignals::result, text_output_box, &QTextEdit::setPlainText);
    connect(worker->signals, &WorkerSignals::finished, this, &MainWindow::finish_modify);
    threadpool.start(worker);
}

QString MainWindow::cloud_modify(const QString &content, const QString &question,
                                 const ondrel::service::Endpoint &service, const Worker::ProgressCallback &)
{
    if (ondrel::code_point_count(content) > kImproveMax)
        return kImproveLimit;
    return ondrel::service::gpt(service, question);
}

bool MainWindow::is_contains_chinese(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FA5)
            return true;
    }
    return false;
}

void MainWindow::finish_modify()
{
    text_input_box->setText(wait_to_get_better_content);
    enable_copy_translate->setChecked(false);
    text_output_box->setEnabled(true);
    get_better_button->setEnabled(true);
    mode_combo->setEnabled(true);
    save_in_history();
}

// ---- History -----------------------------------------------------------------------------

void MainWindow::save_in_history()
{
    while (text_output_history.size() >= maximum_output_history && !text_output_history.isEmpty())
        text_output_history.removeFirst();
    text_output_history.append(text_output_box->toPlainText());
    text_output_history_index = int(text_output_history.size()) - 1;
}

void MainWindow::back_history()
{
    if (text_output_history.isEmpty())
        return;
    const int candidate = std::max(0, text_output_history_index - 1);
    text_output_box->setText(text_output_history.at(candidate));
    text_output_history_index = candidate;
}

void MainWindow::forward_history()
{
    if (text_output_history.isEmpty())
        return;
    const int candidate = std::min(text_output_history_index + 1, maximum_output_history - 1);
    if (candidate >= 0 && candidate < text_output_history.size()) {
        text_output_box->setText(text_output_history.at(candidate));
        text_output_history_index = candidate;
    } else {
        text_output_history_index = candidate - 1;
    }
}

// ---- Clipboard ---------------------------------------------------------------------------

void MainWindow::catch_clip_board()
{
    // Reading the clipboard and both panes has no effect unless capture is on, and the panes
    // may hold megabytes: only pay for it while the box is ticked.
    if (enable_copy_translate && enable_copy_translate->isChecked()) {
        // On Wayland Qt's clipboard is stale while another program has the focus; the
        // background client, where there is one, is not.
        const QString clip = background_clipboard && background_clipboard->alive()
            ? background_clipboard->text()
            : QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        const QString clip_trimmed = ondrel::trimmed(clip);
        if (clip_trimmed != ondrel::trimmed(text_input_box->toPlainText())
            && clip_trimmed != ondrel::trimmed(text_output_box->toPlainText())) {
            text_input_box->setPlainText(clip);
        }
    }
    timer.start(1000);
}

// ---- About and theme ---------------------------------------------------------------------

void MainWindow::about_button_was_clicked()
{
    auto *dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    about_window = dialog;
    dialog->setWindowTitle(QStringLiteral("信息及帮助"));

    const QString about_text =
        QStringLiteral("<p><b>Ondrel助手</b>&nbsp;&nbsp;版本 %1</p>"
                       "<p>‘翻译’把左侧文本译成下方所选语言；‘%2’按所选模式优化右侧文本；‘关于’打开本窗口。</p>"
                       "<p>按住 Ctrl 滚动鼠标滚轮或按 -/= 可调整字体大小。</p>"
                       // An app started from the menu sees no shell variable; the graphical
                       // session reads environment.d at login and passes it on.
                       "<p>服务地址：%3（另换地址：在 ~/.config/environment.d/ondrel.conf 写一行 "
                       "ONDREL_SERVICE_URL=…，重新登录后生效）。</p>")
            .arg(version.toHtmlEscaped(), better_button_text.toHtmlEscaped(), tecent_ip.toHtmlEscaped());
    const auto with_status = [about_text](const QString &status_line) {
        return about_text + QStringLiteral("<p>") + status_line + QStringLiteral("</p>");
    };
    auto *label = new QLabel(dialog);
    label->setTextFormat(Qt::RichText);
    label->setText(with_status(ondrel::service::health_checking_text()));
    label->setWordWrap(true);

    daylight_change = new QPushButton(light_switch ? QStringLiteral("关灯") : QStringLiteral("开灯"), dialog);
    daylight_change->setFont(small_font);
    daylight_change->setToolTip(QStringLiteral("改变软件色调"));
    connect(daylight_change, &QPushButton::clicked, this, &MainWindow::change_window_color);

    auto *box = new QVBoxLayout(dialog);
    box->addWidget(label);
    box->addWidget(daylight_change);

    // The answer may come after this dialog has closed, or after another has opened: it goes
    // to this label only, and nowhere once the label is gone. The label as the context also
    // drops a delivery still queued when it dies.
    auto *worker = new Worker(&MainWindow::check_service, service_endpoint());
    connect(worker->signals, &WorkerSignals::result, label,
            [status_label = QPointer<QLabel>(label), with_status](const QString &status_line) {
                if (status_label) {
                    status_label->setText(with_status(status_line));
                    // A wrapped label does not raise its window's height by itself: the
                    // dialog takes its layout's size again, so the longer line shows whole.
                    status_label->window()->adjustSize();
                }
            });
    // Beside `threadpool`, which runs the two service actions only, so the check never
    // delays them; closing the window aborts it with every other call.
    QThreadPool::globalInstance()->start(worker);
    dialog->exec();
}

QString MainWindow::check_service(const ondrel::service::Endpoint &service, const Worker::ProgressCallback &)
{
    return ondrel::service::check_health(service);
}

void MainWindow::change_window_color()
{
    light_switch = !light_switch;
    if (daylight_change)
        daylight_change->setText(light_switch ? QStringLiteral("关灯") : QStringLiteral("开灯"));
    set_widgets();
    show();
}
