#pragma once

#include "core/Vesk_service.h"
#include "windows/base_windows/Vesk_utils.h"
#include "windows/base_windows/Vesk_window_frame.h"

#include <QFont>
#include <QPointer>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>

#include <memory>

class QCheckBox;
class QComboBox;
class QDialog;
class QPushButton;
class Vesk_text_edit;
namespace ondrel {
class BackgroundClipboard;
}

// Shows combo items trimmed, whatever white space the item text carries.
class NoLeadingSpaceDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

// Draws the main window's first texts and glyph icons off screen, in their fonts, so that the
// fonts are looked up and the glyphs rasterised before the window exists (the splash idles).
void warm_up_main_window_glyphs();

// The service base URL: ONDREL_SERVICE_URL, else http://127.0.0.1:8787, without a trailing '/'.
QString ondrel_service_base_url();
// The token the service may require: ONDREL_SERVICE_TOKEN without surrounding white space.
QByteArray ondrel_service_token();
// The capture check box's tool tip: on Wayland without background capture (GNOME) it also
// says when a copy made elsewhere arrives, and how to have it arrive at once.
QString ondrel_capture_tooltip(const QString &platform_name, bool background_capture);

class MainWindow : public Vesk_window_frame
{
    Q_OBJECT
public:
    MainWindow(bool light_switch, const QString &icon_base64);
    ~MainWindow() override;

    void set_widgets();

    // Task functions: run on a pool thread, so they are static and get everything, the
    // service's address included, as values taken on the GUI thread at the press.
    static QString cloud_translate(const QString &content, const QString &target,
                                   const ondrel::service::Endpoint &service,
                                   const Worker::ProgressCallback &progress_callback);
    static QString cloud_modify(const QString &content, const QString &question,
                                const ondrel::service::Endpoint &service,
                                const Worker::ProgressCallback &progress_callback);
    static QString check_service(const ondrel::service::Endpoint &service,
                                 const Worker::ProgressCallback &progress_callback);
    static bool is_contains_chinese(const QString &text);

    // Members in the order the constructor sets them.
    QString version;
    QString tecent_ip;
    QByteArray service_token; // read with tecent_ip, once
    QThreadPool threadpool;
    QFont font;
    int current_font_size = 0;
    QFont small_font;
    int text_output_history_index = 0;
    int maximum_output_history = 5;
    QStringList text_output_history;
    QTimer timer;
    // Null where the compositor offers no data-control (GNOME) or the platform is not Wayland.
    std::unique_ptr<ondrel::BackgroundClipboard> background_clipboard;
    QString wait_to_translate_content;
    QString wait_to_get_better_content;
    QStringList mode_items;
    QStringList get_better_chinese_prompt;
    QStringList get_better_english_prompt;

    // Rebuilt by set_widgets.
    QString icon_color;
    Vesk_text_edit *text_input_box = nullptr;
    Vesk_text_edit *text_output_box = nullptr;
    QCheckBox *enable_copy_translate = nullptr;
    QCheckBox *stay_on_top = nullptr;
    QString translate_button_text;
    QPushButton *get_translate_button = nullptr;
    QComboBox *mode_combo = nullptr;
    QString better_button_text;
    QPushButton *get_better_button = nullptr;
    QString about_button_text;
    QPushButton *about_button = nullptr;
    QComboBox *output_combo = nullptr;
    QPushButton *back_button = nullptr;
    QIcon back_icon;
    QPushButton *forward_button = nullptr;
    QIcon forward_icon;
    QWidget *widget = nullptr;

    // About dialog (absent until first opened); QPointer so a destroyed dialog reads as null.
    QPointer<QDialog> about_window;
    QPointer<QPushButton> daylight_change;

public Q_SLOTS:
    void set_window_top();
    void mode_change();
    void translate_button_was_clicked();
    void finish_translate();
    void better_button_was_clicked();
    void do_modify();
    void finish_modify();
    void save_in_history();
    void back_history();
    void forward_history();
    void catch_clip_board();
    void about_button_was_clicked();
    void change_window_color();

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ondrel::service::Endpoint service_endpoint() const { return {tecent_ip, service_token}; }
    void apply_font_size();
    void route_hover_moves(QWidget *root);
};
