#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace ondrel {

// Code point of a Remix Icon glyph by its Remix Icon name, 0 when the name is unknown.
char32_t remix_code_point(const QString &name);

// Family name of the embedded Remix Icon font (loaded on first use; needs a QGuiApplication).
QString remix_font_family();

// The named glyph in a colour at a scale (1.0 fills 7/8 of the icon's height), drawn on demand
// for each requested size and device pixel ratio so it stays sharp everywhere.
QIcon remix_icon(const QString &name, const QColor &color, qreal scale = 1.0);

} // namespace ondrel
