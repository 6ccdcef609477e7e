#pragma once

#include <QTime>

#include <functional>

// The two images, base64 text with a line break before and after (the decoder skips them).
extern const char transparent_icon_base64[];
extern const char icon_base64[];

// Light theme from 06:00:00 to 20:59:59 local time.
bool vesk_light_switch_for(const QTime &local_time);

// -h/--help and --version print and return 0 before any window; other arguments go to Qt.
// Otherwise: application font, theme of the hour, splash for 500 ms, then the main window until it
// closes. The clock is injectable so the theme decision can be tested.
int vesk_entry(int argc, char **argv, const std::function<QTime()> &clock = &QTime::currentTime);
