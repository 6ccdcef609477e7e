#pragma once

#include <QPointer>
#include <QWidget>

// Closes a modal dialog or a popup menu when the scope ends. A check that fails inside the
// window's modal loop returns early; without this the loop, and the test, would wait for
// CTest's time-out instead of ending.
class CloseOnExit
{
public:
    explicit CloseOnExit(QWidget *window) : m_window(window) {}
    ~CloseOnExit()
    {
        if (m_window)
            m_window->close();
    }
    CloseOnExit(const CloseOnExit &) = delete;
    CloseOnExit &operator=(const CloseOnExit &) = delete;

private:
    QPointer<QWidget> m_window;
};
