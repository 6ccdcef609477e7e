#include "icon_font.h"

#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

static void init_ondrel_resources()
{
    Q_INIT_RESOURCE(ondrel);
}

namespace ondrel {
namespace {

struct GlyphRow
{
    std::string_view name;
    char32_t code;
};

// Sorted by name (generated from the font package's own glyph list).
constexpr GlyphRow kGlyphs[] = {
#include "remixicon_names.inc"
};

class GlyphIconEngine : public QIconEngine
{
public:
    GlyphIconEngine(char32_t code, QColor color, qreal scale) : m_code(code), m_color(std::move(color)), m_scale(scale)
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        if (!m_code)
            return;
        QFont font(remix_font_family());
        // Pixel size from the target rectangle, so each device pixel ratio gets its own raster.
        const int px = std::max(1, int(std::lround(0.875 * rect.height() * m_scale)));
        font.setPixelSize(px);
        QColor color = m_color;
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.45);
        painter->save();
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(rect, Qt::AlignCenter, QString::fromUcs4(&m_code, 1));
        painter->restore();
    }

    // QIcon asks for device pixels (size already multiplied by the ratio) and sets the ratio
    // on the result itself, so one raster per requested pixel size keeps the glyph sharp.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pm(size.isEmpty() ? QSize(1, 1) : size);
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        paint(&painter, QRect(QPoint(0, 0), pm.size()), mode, state);
        return pm;
    }

    QIconEngine *clone() const override { return new GlyphIconEngine(m_code, m_color, m_scale); }
    QString key() const override { return QStringLiteral("ondrel-remixicon"); }

private:
    char32_t m_code;
    QColor m_color;
    qreal m_scale;
};

} // namespace

char32_t remix_code_point(const QString &name)
{
    const QByteArray key = name.toUtf8();
    const std::string_view wanted(key.constData(), size_t(key.size()));
    const auto it = std::lower_bound(std::begin(kGlyphs), std::end(kGlyphs), wanted,
                                     [](const GlyphRow &row, std::string_view n) { return row.name < n; });
    return (it != std::end(kGlyphs) && it->name == wanted) ? it->code : 0;
}

QString remix_font_family()
{
    static const QString family = [] {
        init_ondrel_resources();
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/ondrel/fonts/remixicon.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("remixicon") : families.first();
    }();
    return family;
}

QIcon remix_icon(const QString &name, const QColor &color, qreal scale)
{
    return QIcon(new GlyphIconEngine(remix_code_point(name), color, scale));
}

} // namespace ondrel
