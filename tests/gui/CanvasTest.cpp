// The paint box's canvas and the drawing calls, read back pixel by pixel from the surface
// the paint box shows.
#include <QImage>
#include <QScreen>
#include <cstdlib>

#include "GuiTestSupport.h"

namespace {

class CanvasTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ShowForm();
        Box = Form->PaintBox1;
        Box->Repaint();  // the first platform repaint is done: drawing stays from here on
        C = Box->Canvas();
        W = Box->Width();
        H = Box->Height();
        C->Pen()->SetColor(clYellow);
    }
    void Fill(TColor Color) {
        C->Brush()->SetStyle(bsSolid);
        C->Brush()->SetColor(Color);
        C->FillRect(Rect(0, 0, W, H));
    }
    int Count(TColor Color) const {
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) n += C->Pixels(x, y) == Color;
        return n;
    }
    // The bounding box of the pixels that are not Background; empty when there are none.
    QRect Ink(TColor Background) const {
        QRect box;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (C->Pixels(x, y) != Background) box |= QRect(x, y, 1, 1);
        return box;
    }

    TPaintBox* Box = nullptr;
    TCanvas* C = nullptr;
    int W = 0, H = 0;
};

TEST_F(CanvasTest, FillRectLeavesOutTheRightAndBottomEdges) {
    C->Brush()->SetColor(clYellow);
    C->FillRect(Rect(10, 20, 30, 40));
    EXPECT_EQ(C->Pixels(10, 20), clYellow);
    EXPECT_EQ(C->Pixels(29, 39), clYellow);
    EXPECT_EQ(C->Pixels(30, 39), clBlack);
    EXPECT_EQ(C->Pixels(29, 40), clBlack);
    EXPECT_EQ(C->Pixels(9, 20), clBlack);
    EXPECT_EQ(C->Pixels(10, 19), clBlack);
    EXPECT_EQ(Count(clYellow), 20 * 20);
    // Beyond the surface nothing is drawn and nothing is read.
    C->FillRect(Rect(W - 5, H - 5, W + 50, H + 50));
    EXPECT_EQ(Count(clYellow), 20 * 20 + 25);
    EXPECT_EQ(C->Pixels(W, 0), -1);

    C->Brush()->SetStyle(bsClear);
    C->Brush()->SetColor(clWhite);
    C->FillRect(Rect(0, 0, W, H));
    EXPECT_EQ(Count(clWhite), 0);
}

TEST_F(CanvasTest, LineToDrawsOnePixelPerStepAndLeavesOutTheEndPoint) {
    struct Case {
        TPoint From, To;
    } cases[] = {
        {{5, 5}, {15, 5}},     // horizontal
        {{5, 5}, {5, 15}},     // vertical
        {{5, 5}, {15, 15}},    // diagonal
        {{40, 30}, {10, 20}},  // shallow, leftwards and up
        {{20, 10}, {23, 40}},  // steep
        {{7, 7}, {7, 7}},      // to where it is: nothing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.From.X << "," << k.From.Y << " -> " << k.To.X << "," << k.To.Y);
        Fill(clBlack);
        HDC dc = C->Handle();
        MoveToEx(dc, k.From.X, k.From.Y, nullptr);
        LineTo(dc, k.To.X, k.To.Y);
        int dx = std::abs(k.To.X - k.From.X), dy = std::abs(k.To.Y - k.From.Y);
        int steps = std::max(dx, dy);
        EXPECT_EQ(Count(clYellow), steps);
        if (steps > 0) {
            EXPECT_EQ(C->Pixels(k.From.X, k.From.Y), clYellow);
        }
        EXPECT_EQ(C->Pixels(k.To.X, k.To.Y), clBlack);
        EXPECT_EQ(C->PenPos(), k.To);
        // One pixel in every column (or row) along the major axis, up to the end.
        bool byX = dx >= dy;
        int from = byX ? k.From.X : k.From.Y, to = byX ? k.To.X : k.To.Y, dir = to > from ? 1 : -1;
        for (int m = from; m != to; m += dir) {
            int inLine = 0;
            for (int n = 0; n < (byX ? H : W); ++n) inLine += (byX ? C->Pixels(m, n) : C->Pixels(n, m)) == clYellow;
            EXPECT_EQ(inLine, 1) << "at " << m;
        }
    }
}

TEST_F(CanvasTest, MoveToExDrawsNothingAndLinesJoinWithoutGaps) {
    HDC dc = C->Handle();
    MoveToEx(dc, 3, 4, nullptr);
    QImage before = Box->Surface().copy();
    TPoint old;
    MoveToEx(dc, 40, 40, &old);
    EXPECT_EQ(old, (TPoint{3, 4}));
    EXPECT_EQ(Box->Surface(), before);

    // A polyline: each corner is drawn by the segment that starts there.
    LineTo(dc, 50, 40);
    LineTo(dc, 50, 50);
    EXPECT_EQ(Count(clYellow), 20);
    EXPECT_EQ(C->Pixels(50, 40), clYellow);
    EXPECT_EQ(C->Pixels(50, 50), clBlack);

    // Clipped to the surface.
    Fill(clBlack);
    MoveToEx(C->Handle(), -10, 5, nullptr);
    LineTo(C->Handle(), W + 10, 5);
    EXPECT_EQ(Count(clYellow), W);
}

TEST_F(CanvasTest, DrawTextCentresOnTheTopLineInTheFontColourOverATransparentBackground) {
    const char* text = "15920.40 BPS";
    Fill(clGray);
    C->Font()->SetColor(clWhite);
    C->Font()->SetSize(14);
    EXPECT_EQ(C->Font()->Height(), -MulDiv(14, ScreenPixelsPerInch(), 72));
    HDC dc = C->Handle();
    SetBkMode(dc, TRANSPARENT);
    TRect r = Rect(0, 0, W, H);
    int line = C->TextHeight(text);
    EXPECT_EQ(DrawText(dc, text, -1, &r, DT_CENTER | DT_VCENTER), line);

    // Glyphs exactly in the font colour, everything else untouched.
    EXPECT_GT(Count(clWhite), 0);
    EXPECT_EQ(Count(clWhite) + Count(clGray), W * H);
    QRect ink = Ink(clGray);
    EXPECT_GE(ink.top(), 0);
    EXPECT_LT(ink.bottom(), line);  // DT_VCENTER without DT_SINGLELINE: the top line
    EXPECT_NEAR(ink.left(), W - 1 - ink.right(), 4);

    // With DT_SINGLELINE, DT_VCENTER does centre vertically.
    Fill(clGray);
    DrawText(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ink = Ink(clGray);
    EXPECT_NEAR((ink.top() + ink.bottom()) / 2.0, H / 2.0, line / 2.0);
    EXPECT_GT(ink.top(), line / 2);
}

TEST_F(CanvasTest, OpaqueTextFillsItsCellAndTextIsClippedToTheRectangle) {
    const char* text = "0.00 BPS";
    Fill(clGray);
    HDC dc = C->Handle();
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, clBlue);
    TRect r = Rect(0, 0, W, H);
    DrawText(dc, text, -1, &r, DT_CENTER);
    int width = C->TextWidth(text), line = C->TextHeight(text);
    EXPECT_EQ(Ink(clGray), QRect((W - width) / 2, 0, width, line));
    EXPECT_GT(Count(clBlue), 0);

    Fill(clGray);
    SetBkMode(dc, TRANSPARENT);
    TRect small = Rect(10, 0, 30, line / 2);
    DrawText(dc, "888888", -1, &small, DT_LEFT);
    QRect ink = Ink(clGray);
    EXPECT_FALSE(ink.isEmpty());
    EXPECT_TRUE(QRect(10, 0, 20, line / 2).contains(ink));
}

// Text drawn and measured after a change of the canvas font is what a new canvas with that
// font draws: nothing of the font used before is kept.
TEST_F(CanvasTest, TextFollowsEveryChangeOfTheFont) {
    const char* text = "3200000.00 BPS";
    struct Case {
        const char* What;
        std::function<void(TFont&)> Before, Change;
    } cases[] = {
        {"size", {}, [](TFont& F) { F.SetSize(20); }},
        {"name", {}, [](TFont& F) { F.SetName("Liberation Sans"); }},
        {"style", {}, [](TFont& F) { F.SetStyle(StyleBit(fsBold)); }},
        {"cell height", {}, [](TFont& F) { F.SetHeight(30); }},
        // The default height follows the resolution, which is set without a change event.
        {"resolution", [](TFont& F) { F.SetHeight(0); }, [](TFont& F) { F.SetPixelsPerInch(2 * F.PixelsPerInch()); }},
    };
    auto draw = [&](TCanvas& Canvas) {
        Canvas.Brush()->SetColor(clGray);
        Canvas.FillRect(Rect(0, 0, W, H));
        HDC dc = Canvas.Handle();
        SetBkMode(dc, TRANSPARENT);
        TRect r = Rect(0, 0, W, H);
        DrawText(dc, text, -1, &r, DT_CENTER);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.What);
        C->Font()->Assign(Box->Font());
        C->Font()->SetColor(clWhite);
        if (k.Before) k.Before(*C->Font());
        draw(*C);
        const QImage before = Box->Surface().copy();
        const int width = C->TextWidth(text), height = C->TextHeight(text);

        k.Change(*C->Font());
        draw(*C);
        QImage image(W, H, QImage::Format_RGB32);
        TCanvas fresh;
        fresh.SetSurface(&image, {});
        fresh.Font()->Assign(C->Font());
        draw(fresh);
        EXPECT_TRUE(Box->Surface() == image);
        EXPECT_TRUE(Box->Surface() != before);
        EXPECT_EQ(C->TextWidth(text), fresh.TextWidth(text));
        EXPECT_EQ(C->TextHeight(text), fresh.TextHeight(text));
        EXPECT_TRUE(C->TextWidth(text) != width || C->TextHeight(text) != height);
    }
}

// A solid brush, once used, makes text opaque over the brush colour; SetBkMode on the
// handle then holds until the brush changes.
TEST_F(CanvasTest, UsingTheBrushSetsTheTextBackground) {
    C->Brush()->SetColor(clBlack);
    C->FillRect(Rect(0, 0, W, H));
    HDC dc = C->Handle();
    EXPECT_EQ(GetBkMode(dc), OPAQUE);
    SetBkMode(dc, TRANSPARENT);
    EXPECT_EQ(GetBkMode(C->Handle()), TRANSPARENT);
    C->Brush()->SetStyle(bsClear);
    EXPECT_EQ(GetBkMode(C->Handle()), TRANSPARENT);
    C->Brush()->SetStyle(bsSolid);
    EXPECT_EQ(GetBkMode(C->Handle()), OPAQUE);
}

// Showing, resizing or repainting the paint box clears it to its colour and gives the
// canvas the paint box's font and colour again; the pen keeps its settings.
TEST_F(CanvasTest, PlatformRepaintClearsTheSurfaceAndResetsFontAndBrush) {
    struct Case {
        const char* What;
        std::function<void()> Repaint;
    } cases[] = {
        {"Repaint", [&] { Box->Repaint(); }},
        {"the window shown again",
         [&] {
             Form->Hide();
             Form->Show();
             ASSERT_TRUE(QTest::qWaitForWindowExposed(Form->Widget()));
         }},
        {"the window made lower", [&] { Form->Widget()->resize(Form->ClientWidth(), Form->ClientHeight() - 20); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.What);
        C->MoveTo(0, 0);
        C->LineTo(50, 50);
        C->Font()->SetName("Liberation Sans");
        C->Font()->SetColor(clWhite);
        C->Font()->SetSize(14);
        C->Brush()->SetColor(clGray);
        ASSERT_GT(Count(clYellow), 0);

        k.Repaint();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            H = Box->Height();
            return Count(clBlack) == W * H && C->Font()->SameAs(*Box->Font());
        }));
        EXPECT_TRUE(C->Font()->SameAs(*Box->Font()));
        EXPECT_EQ(C->Font()->Name(), "Times New Roman");
        EXPECT_EQ(C->Brush()->Color(), clBlack);
        EXPECT_EQ(C->Pen()->Color(), clYellow);
        EXPECT_EQ(C->Pen()->Width(), 1);
        EXPECT_EQ(C->Pen()->Style(), psSolid);
    }
}

TEST_F(CanvasTest, TheScreenShowsTheSurface) {
    C->Brush()->SetColor(clMaroon);
    C->FillRect(Rect(5, 5, 60, 30));
    C->MoveTo(0, H - 1);
    C->LineTo(W, 0);
    QImage shown = Box->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown, Box->Surface());
    // Our own drawing's update does not clear it.
    QTest::qWait(20);
    EXPECT_EQ(C->Pixels(5, 5), clMaroon);
}

// What the canvas draws after a frame has been shown reaches the window's screen image in
// the next frame, frame after frame, as a live trace draws one frame per block.
TEST_F(CanvasTest, EachFrameDrawnAfterAPaintReachesTheScreen) {
    QWidget* w = Box->Widget();
    const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    auto screen = [&] {
        return w->screen()
            ->grabWindow(w->window()->winId(), at.x(), at.y(), W, H)
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        Fill(clBlack);
        C->MoveTo(0, 10 + 20 * frame);
        C->LineTo(W, 10 + 20 * frame);
        const QImage drawn = Box->Surface().copy();
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen() == drawn; }));
    }
}

}  // namespace
