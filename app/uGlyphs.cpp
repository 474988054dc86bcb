/*
 * Paints small vector pictures with QPainter onto transparent pixmaps and returns them as a pixmap
 * or an icon. The public functions start from Blank, switch on antialiasing and then draw. The
 * logo and the window icon share DrawReel, whose shapes scale with the rectangle given, while the
 * button glyphs use fixed coordinates. Nothing is cached: a call draws its picture anew.
 */
#include "app/uGlyphs.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

// GlyphIcon's coordinates are written for a 24 x 24 grid, so changing this number alone resizes
// the canvas but not the drawings.
constexpr int kGlyphSize = 24;
const QColor kInk(40, 60, 110);

// The fill is needed because a new QPixmap starts with undefined contents; without it the undrawn
// parts could show garbage.
QPixmap Blank(int w, int h) {
    QPixmap p(w, h);
    p.fill(Qt::transparent);
    return p;
}

// A film frame: the shared motif of the logo and the icon.
void DrawReel(QPainter& g, const QRectF& r) {
    g.setPen(Qt::NoPen);
    g.setBrush(kInk);
    g.drawRoundedRect(r, r.width() / 8, r.width() / 8);
    g.setBrush(QColor(250, 200, 60));
    const qreal hole = r.width() / 7;
    for (int i = 0; i < 3; ++i) {
        // Centres the holes at 20, 50 and 80 percent of the height: with a height of 100 they lie
        // at 20, 50 and 80. Both columns end half a hole from the frame's edge.
        const qreal y = r.top() + r.height() * (0.2 + 0.3 * i) - hole / 2;
        g.drawRect(QRectF(r.left() + hole / 2, y, hole, hole));
        g.drawRect(QRectF(r.right() - hole * 1.5, y, hole, hole));
    }
    QPolygonF play;
    play << QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.3)
         << QPointF(r.left() + r.width() * 0.68, r.center().y())
         << QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.7);
    g.setBrush(Qt::white);
    g.drawPolygon(play);
}

}  // namespace

QPixmap LumetraLogo(int Width, int Height) {
    QPixmap p = Blank(Width, Height);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The frame is sized from the height alone: a Height of 200 gives a side of 90, starting at y
    // = 55, and text 40 pixels high.
    const qreal side = Height * 0.45;
    DrawReel(g, QRectF(Width * 0.08, (Height - side) / 2, side, side));
    QFont f = g.font();
    f.setPixelSize(static_cast<int>(Height * 0.2));
    f.setBold(true);
    g.setFont(f);
    g.setPen(kInk);
    // The text starts a fifth of a side to the right of the frame. The rectangle reaches beyond
    // the pixmap, which does no harm to left-aligned text.
    g.drawText(QRectF(Width * 0.08 + side * 1.2, 0, Width, Height), Qt::AlignVCenter | Qt::AlignLeft, "Lumetra");
    return p;
}

QIcon LumetraIcon() {
    QIcon icon;
    // Drawn separately at each size, so that small icons are not scaled down from a large one.
    for (int size : {16, 32, 64}) {
        QPixmap p = Blank(size, size);
        QPainter g(&p);
        g.setRenderHint(QPainter::Antialiasing);
        DrawReel(g, QRectF(0, 0, size, size));
        // The painter must let go of the pixmap before the icon takes it.
        g.end();
        icon.addPixmap(p);
    }
    return icon;
}

QIcon GlyphIcon(TGlyph Glyph) {
    QPixmap p = Blank(kGlyphSize, kGlyphSize);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The pen reaches 1.1 beyond a line on either side; outlined glyphs keep their coordinates
    // within 3 to 21, so nothing is cut off at the edge.
    QPen pen(kInk, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    g.setPen(pen);
    const QRectF box(4, 4, 16, 16);
    switch (Glyph) {
        case TGlyph::Play: {
            QPolygonF t;
            t << QPointF(7, 4) << QPointF(20, 12) << QPointF(7, 20);
            g.setBrush(QColor(40, 140, 60));
            g.setPen(Qt::NoPen);
            g.drawPolygon(t);
            break;
        }
        case TGlyph::Stop:
            g.setBrush(QColor(180, 40, 40));
            g.setPen(Qt::NoPen);
            g.drawRect(QRectF(6, 6, 12, 12));
            break;
        case TGlyph::Locate:
            g.drawRect(QRectF(3, 8, 18, 12));
            g.drawLine(QPointF(3, 8), QPointF(6, 5));
            g.drawLine(QPointF(6, 5), QPointF(11, 5));
            break;
        case TGlyph::Details:
            g.drawRect(box);
            for (int y : {9, 13, 17}) g.drawLine(QPointF(7, y), QPointF(17, y));
            break;
        case TGlyph::Poster:
            g.drawRect(QRectF(6, 3, 12, 18));
            g.drawEllipse(QPointF(12, 10), 3, 3);
            break;
        case TGlyph::Add:
            g.drawLine(QPointF(12, 5), QPointF(12, 19));
            g.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case TGlyph::Remove:
            g.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case TGlyph::Refresh: {
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // The arc runs from 45 degrees over the top and left to 315, leaving the gap on the
            // right; the arrow head sits on its start.
            g.drawArc(box, 45 * 16, 270 * 16);
            QPolygonF head;
            head << QPointF(17, 3) << QPointF(19, 9) << QPointF(13, 8);
            g.setBrush(kInk);
            g.drawPolygon(head);
            break;
        }
        case TGlyph::FullScreen:
            for (QPointF c : {QPointF(4, 4), QPointF(20, 4), QPointF(4, 20), QPointF(20, 20)}) {
                // Both arms point inwards from the corner: (20, 4) gets dx = -5 and dy = 5, so its
                // lines end at (15, 4) and (20, 9).
                const qreal dx = c.x() < 12 ? 5 : -5, dy = c.y() < 12 ? 5 : -5;
                g.drawLine(c, QPointF(c.x() + dx, c.y()));
                g.drawLine(c, QPointF(c.x(), c.y() + dy));
            }
            break;
        case TGlyph::Movies:
            for (int x : {4, 13})
                for (int y : {4, 13}) g.drawRect(QRectF(x, y, 7, 7));
            break;
        case TGlyph::Theater:
            g.drawRect(QRectF(3, 5, 18, 12));
            g.drawLine(QPointF(8, 21), QPointF(16, 21));
            break;
    }
    g.end();
    return QIcon(p);
}
