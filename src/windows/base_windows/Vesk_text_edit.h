#pragma once

#include <QTextEdit>

// Text field with a fixed Chinese context menu in place of the toolkit's.
class Vesk_text_edit : public QTextEdit
{
    Q_OBJECT
public:
    explicit Vesk_text_edit(QWidget *parent = nullptr);

    // The menu that contextMenuEvent shows; exposed so it can be inspected without exec().
    QMenu *build_context_menu();

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
};
