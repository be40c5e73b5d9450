// The drawing calls on a device context: lines, text and the drawing state.
#include "DeviceContext.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <vector>

// Draws one line with its top left corner at X, Y. W is its width, measured by the caller with Fm,
// and the painter must already have the matching font. Notifying the owner is left to the caller,
// which does it once after its last line.
void DrawTextLine(TDeviceContext& DC, QPainter& P, const QFontMetrics& Fm, int X, int Y, const QString& Line, int W,
                  int Mnemonic) {
    // The background goes first, or it would cover the text.
    if (DC.BkMode == OPAQUE) P.fillRect(QRect(X, Y, W, Fm.height()), QColor(ToQRgb(DC.BkColor)));
    QColor text(ToQRgb(DC.TextColor));
    P.setPen(text);
    // The toolkit places text by its baseline, so the ascent is added to the top edge.
    P.drawText(QPoint(X, Y + Fm.ascent()), Line);
    if (Mnemonic >= 0 && Mnemonic < Line.size()) {
        // The underline starts after the width of the text before the marked character and is as
        // wide as that character.
        int ux = X + Fm.horizontalAdvance(Line.left(Mnemonic));
        int uw = Fm.horizontalAdvance(Line.mid(Mnemonic, 1));
        P.fillRect(QRect(ux, Y + Fm.ascent() + Fm.underlinePos(), uw, std::max(1, Fm.lineWidth())), text);
    }
}

namespace {

// Removes '&' prefixes; the index of the first marked character goes to Mnemonic.
QString StripPrefix(const QString& S, int& Mnemonic) {
    Mnemonic = -1;
    if (!S.contains(u'&')) return S;
    QString out;
    for (qsizetype i = 0; i < S.size(); ++i) {
        // The character after an '&' is taken literally, so "A && &B" becomes "A & B" with
        // Mnemonic 4. An '&' at the very end has nothing to mark and is kept.
        if (S[i] == u'&' && i + 1 < S.size()) {
            ++i;
            // The size before appending is the index the character will have in the result. Later
            // marks are removed too but do not change it.
            if (S[i] != u'&' && Mnemonic < 0) Mnemonic = int(out.size());
        }
        out += S[i];
    }
    return out;
}

}  // namespace

bool MoveToEx(HDC DC, int X, int Y, TPoint* OldPos) {
    if (!DC) return false;
    if (OldPos) *OldPos = DC->Pos;
    DC->Pos = {X, Y};
    return true;
}

bool LineTo(HDC DC, int X, int Y) {
    if (!DC) return false;
    TPoint from = DC->Pos;
    // Moved before the checks below, so the position advances even when a missing surface or a
    // clear pen means that nothing is drawn.
    DC->Pos = {X, Y};
    if (!DC->Valid() || !DC->Canvas) return true;
    const TPen& pen = *DC->Canvas->Pen();
    if (pen.Style() == psClear) return true;
    if (pen.Width() <= 1 && (pen.Style() == psSolid || pen.Style() == psInsideFrame)) {
        // One pixel per step along the major axis, the end point left out.
        QRgb c = ToQRgb(pen.Color());
        const TPixelRows px(*DC->Surface);
        int dx = std::abs(X - from.X), dy = std::abs(Y - from.Y);
        int sx = from.X < X ? 1 : -1, sy = from.Y < Y ? 1 : -1;
        int x = from.X, y = from.Y;
        if (dx >= dy) {
            // The error starts at half the major distance to centre the steps. From (0, 0) to (4,
            // 2) the pixels are (0, 0), (1, 0), (2, 1) and (3, 1). Leaving out the end lets a
            // following line start there without plotting it twice; a line of length zero plots
            // nothing.
            int err = dx / 2;
            for (int i = 0; i < dx; ++i) {
                px.Plot(x, y, c);
                x += sx;
                err -= dy;
                if (err < 0) {
                    y += sy;
                    err += dx;
                }
            }
        } else {
            // The same stepping with the axes exchanged, for lines steeper than 45 degrees.
            int err = dy / 2;
            for (int i = 0; i < dy; ++i) {
                px.Plot(x, y, c);
                y += sy;
                err -= dx;
                if (err < 0) {
                    x += sx;
                    err += dy;
                }
            }
        }
    } else {
        // Wide and patterned pens: the toolkit's stroke with flat ends.
        static const Qt::PenStyle styles[] = {Qt::SolidLine,      Qt::DashLine, Qt::DotLine,  Qt::DashDotLine,
                                              Qt::DashDotDotLine, Qt::NoPen,    Qt::SolidLine};
        QPainter p;
        BeginPainter(p, *DC);
        // The style indexes the table, so the table's order has to follow the pen style values. A
        // patterned pen of width 0 is drawn one pixel wide.
        p.setPen(QPen(QColor(ToQRgb(pen.Color())), std::max(1, pen.Width()), styles[pen.Style()], Qt::FlatCap));
        p.drawLine(from.X, from.Y, X, Y);
    }
    DC->Notify();
    return true;
}

int SetBkMode(HDC DC, int Mode) {
    // 0 reports failure and leaves the mode as it was; otherwise the previous mode is returned so
    // the caller can restore it.
    if (!DC || (Mode != TRANSPARENT && Mode != OPAQUE)) return 0;
    int old = DC->BkMode;
    DC->BkMode = Mode;
    return old;
}

int GetBkMode(HDC DC) {
    return DC ? DC->BkMode : 0;
}

TColor SetBkColor(HDC DC, TColor Color) {
    if (!DC) return -1;
    TColor old = DC->BkColor;
    // System colours are resolved at this moment, so a later call returns the RGB value and not
    // the system colour that was passed in.
    DC->BkColor = ColorToRGB(Color);
    return old;
}

TColor SetTextColor(HDC DC, TColor Color) {
    if (!DC) return -1;
    TColor old = DC->TextColor;
    DC->TextColor = ColorToRGB(Color);
    return old;
}

// Returns the height of the lines, whether or not there is a surface to draw on. The order
// matters: split into lines, strip the '&' marks, measure, then place and draw.
int DrawText(HDC DC, const char* Text, int Count, TRect* R, UINT Format) {
    if (!DC || !Text || !R || !DC->Canvas) return 0;
    QString all = Count < 0 ? QString::fromUtf8(Text) : QString::fromUtf8(Text, Count);
    QStringList lines;
    if (Format & DT_SINGLELINE) {
        all.remove(u'\r');
        // "a\r\nb" becomes "a b" here, and two lines in the other branch.
        all.replace(u'\n', u' ');
        lines << all;
    } else {
        all.remove(u'\r');
        lines = all.split(u'\n');
    }
    std::vector<int> mnemonics(std::size_t(lines.size()), -1);
    if (!(Format & DT_NOPREFIX))
        for (qsizetype i = 0; i < lines.size(); ++i) lines[i] = StripPrefix(lines[i], mnemonics[std::size_t(i)]);

    const QFontMetrics& fm = DC->Metrics();
    int lineHeight = fm.height();
    int total = lineHeight * int(lines.size());
    // Measures without drawing: Left and Top stay, Right and Bottom are moved to fit. The marks
    // are already stripped, so they add no width.
    if (Format & DT_CALCRECT) {
        int width = 0;
        for (const QString& l : lines) width = std::max(width, fm.horizontalAdvance(l));
        R->Right = R->Left + width;
        R->Bottom = R->Top + total;
        return total;
    }
    int top = R->Top;
    // Vertical alignment applies to single lines alone; several lines start at the top. A 16 pixel
    // line centred in a height of 30 starts 7 pixels down.
    if (Format & DT_SINGLELINE) {
        if (Format & DT_VCENTER)
            top = R->Top + (R->Height() - lineHeight) / 2;
        else if (Format & DT_BOTTOM)
            top = R->Bottom - lineHeight;
    }
    if (!DC->Valid()) return total;
    QPainter p;
    BeginPainter(p, *DC);
    p.setFont(DC->SelectedFont());
    // Text is cut off at the rectangle unless the caller asks otherwise.
    if (!(Format & DT_NOCLIP)) p.setClipRect(QRect(R->Left, R->Top, R->Width(), R->Height()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        int w = fm.horizontalAdvance(lines[i]);
        // Centring takes precedence over right alignment. With Left 10, a width of 100 and a line
        // of 40, x is 10 + 60 / 2 = 40.
        int x = (Format & DT_CENTER) ? R->Left + (R->Width() - w) / 2 : (Format & DT_RIGHT) ? R->Right - w : R->Left;
        DrawTextLine(*DC, p, fm, x, top + int(i) * lineHeight, lines[i], w, mnemonics[std::size_t(i)]);
    }
    // The painter has to let go of the image before the owner is notified.
    p.end();
    DC->Notify();
    return total;
}

TColor GetPixel(HDC DC, int X, int Y) {
    // -1 stands for no pixel: no context, no surface or a position outside it.
    if (!DC || !DC->Valid() || X < 0 || Y < 0 || X >= DC->Surface->width() || Y >= DC->Surface->height()) return -1;
    return FromQRgb(DC->Surface->pixel(X, Y));
}
