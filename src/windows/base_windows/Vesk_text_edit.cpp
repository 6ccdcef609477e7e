#include "Vesk_text_edit.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

Vesk_text_edit::Vesk_text_edit(QWidget *parent) : QTextEdit(parent) {}

QMenu *Vesk_text_edit::build_context_menu()
{
    auto *menu = new QMenu(this);
    auto add = [this, menu](const QString &text, void (QTextEdit::*slot)()) {
        auto *action = new QAction(text, this);
        connect(action, &QAction::triggered, this, slot);
        menu->addAction(action);
        return action;
    };
    add(QStringLiteral("复制"), &QTextEdit::copy);
    add(QStringLiteral("粘贴"), &QTextEdit::paste);
    add(QStringLiteral("剪切"), &QTextEdit::cut);
    menu->addSeparator();
    add(QStringLiteral("清除"), &QTextEdit::clear);
    return menu;
}

void Vesk_text_edit::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = build_context_menu();
    menu->exec(event->globalPos());
    // The menu and its actions are done once it closes; the actions hang off the field,
    // so delete them with the menu rather than letting them pile up per request.
    QList<QAction *> own;
    for (QAction *a : menu->actions()) {
        if (a->parent() == this)
            own.append(a);
    }
    delete menu;
    qDeleteAll(own);
}
