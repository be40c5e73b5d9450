// The loaded form's layout: scaling to the screen, alignment, resizing, bevels, and the
// inheritance of font and colour.
#include <QGuiApplication>
#include <QScreen>

#include "GuiTestSupport.h"

namespace {

// The form is stored for 120 pixels per inch; loading scales edges by the screen's.
int Scaled(int V) {
    return MulDiv(V, ScreenPixelsPerInch(), 120);
}

QRect Geometry(TWidgetControl* C) {
    return QRect(C->Left(), C->Top(), C->Width(), C->Height());
}

using LayoutTest = GuiTest;

TEST_F(LayoutTest, LoadedLayoutIsScaledToTheScreenAndAligned) {
    EXPECT_EQ(Form->PixelsPerInch(), ScreenPixelsPerInch());
    EXPECT_EQ(Form->TextHeight(), 19);
    EXPECT_EQ(Form->Caption(), "Tolvane");
    EXPECT_EQ(Form->Widget()->windowTitle(), QString("Tolvane"));

    // The client area scales; the frame around it is the platform's.
    int frameWidth = Form->Width() - Form->ClientWidth(), frameHeight = Form->Height() - Form->ClientHeight();
    EXPECT_EQ(Form->ClientWidth(), Scaled(782 - frameWidth));
    EXPECT_EQ(Form->ClientHeight(), Scaled(193 - frameHeight));
    EXPECT_EQ(Form->Font()->Height(), Scaled(-17));
    EXPECT_EQ(Form->Font()->Name(), "Times New Roman");
    EXPECT_EQ(Form->Font()->Charset(), DEFAULT_CHARSET);
    EXPECT_EQ(Form->Font()->Color(), clMaroon);

    // Panel1 keeps its scaled width on the right and takes the full height; Panel2 the rest.
    int cw = Form->ClientWidth(), ch = Form->ClientHeight();
    int traceWidth = Scaled(153 + 621) - Scaled(153);
    EXPECT_EQ(Geometry(Form->Panel1), QRect(cw - traceWidth, 0, traceWidth, ch));
    EXPECT_EQ(Geometry(Form->Panel2), QRect(0, 0, cw - traceWidth, ch));
    // The paint box fills the inside of the 2-pixel frame.
    EXPECT_EQ(Geometry(Form->PaintBox1), QRect(2, 2, traceWidth - 4, ch - 4));
    EXPECT_EQ(Geometry(Form->StartBtn), QRect(Scaled(12), Scaled(8), Scaled(142) - Scaled(12), Scaled(38) - Scaled(8)));
    EXPECT_EQ(Geometry(Form->CloseBtn),
              QRect(Scaled(12), Scaled(120), Scaled(142) - Scaled(12), Scaled(150) - Scaled(120)));
    // The widgets are where the controls say.
    for (TWidgetControl* c : std::initializer_list<TWidgetControl*>{Form->Panel1, Form->Panel2, Form->PaintBox1,
                                                                    Form->StartBtn, Form->SpeedButton1})
        EXPECT_EQ(c->Widget()->geometry(), Geometry(c)) << c->Name();
    EXPECT_EQ(Form->Widget()->size(), QSize(cw, ch));
    EXPECT_EQ(Form->PaintBox1->Surface().size(), QSize(Form->PaintBox1->Width(), Form->PaintBox1->Height()));
}

TEST_F(LayoutTest, FontAndColourComeFromTheParentUnlessSetOwn) {
    TPaintBox* box = Form->PaintBox1;
    EXPECT_EQ(box->Color(), clBlack);  // Panel1's
    EXPECT_TRUE(box->ParentFont());
    EXPECT_TRUE(box->Font()->SameAs(*Form->Font()));
    EXPECT_EQ(Form->Panel2->Color(), clBtnFace);
    EXPECT_FALSE(Form->SpeedButton1->ParentFont());
    EXPECT_EQ(Form->SpeedButton1->Font()->Name(), "Comic Sans MS");
    EXPECT_EQ(Form->SpeedButton1->Font()->Height(), Scaled(-17));

    // Changes flow down to controls that follow their parent, through Panel1.
    Form->Font()->SetColor(clYellow);
    Form->Panel1->SetColor(clNavy);
    EXPECT_EQ(box->Font()->Color(), clYellow);
    EXPECT_EQ(box->Color(), clNavy);
    EXPECT_EQ(Form->SpeedButton1->Font()->Color(), clMaroon);

    // A font of its own stops the following; ParentFont takes the parent's again.
    box->Font()->SetHeight(-30);
    EXPECT_FALSE(box->ParentFont());
    Form->Font()->SetColor(clWhite);
    EXPECT_EQ(box->Font()->Color(), clYellow);
    box->SetParentFont(true);
    EXPECT_TRUE(box->Font()->SameAs(*Form->Font()));
}

TEST_F(LayoutTest, ShownCentredOnTheScreen) {
    ShowForm();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(Form->Left(), (screen.width() - Form->Width()) / 2);
    EXPECT_EQ(Form->Top(), (screen.height() - Form->Height()) / 2);
    EXPECT_EQ(Form->Widget()->pos(), QPoint(Form->Left(), Form->Top()));
    EXPECT_EQ(Form->Widget()->size(), QSize(Form->ClientWidth(), Form->ClientHeight()));
}

// The window resized by the platform: the trace area keeps its width against the right
// edge and follows the height; the button panel takes the change of width.
TEST_F(LayoutTest, ResizingKeepsTheTraceWidthAndFollowsTheHeight) {
    ShowForm();
    struct Case {
        int DW, DH;
    };
    for (Case k : {Case{-60, 0}, Case{0, -30}, Case{40, 25}}) {
        SCOPED_TRACE(testing::Message() << "resize by " << k.DW << ", " << k.DH);
        int traceWidth = Form->Panel1->Width(), panel2Width = Form->Panel2->Width(), ch = Form->ClientHeight();
        int cw = Form->ClientWidth();
        Form->Widget()->resize(cw + k.DW, ch + k.DH);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Form->ClientWidth() == cw + k.DW && Form->ClientHeight() == ch + k.DH; }));
        EXPECT_EQ(Geometry(Form->Panel1), QRect(cw + k.DW - traceWidth, 0, traceWidth, ch + k.DH));
        EXPECT_EQ(Form->Panel2->Width(), panel2Width + k.DW);
        EXPECT_EQ(Form->Panel2->Height(), ch + k.DH);
        EXPECT_EQ(Geometry(Form->PaintBox1), QRect(2, 2, traceWidth - 4, ch + k.DH - 4));
        EXPECT_EQ(Form->PaintBox1->Surface().size(), QSize(traceWidth - 4, ch + k.DH - 4));
        // Buttons keep their places at the top left.
        EXPECT_EQ(Form->StartBtn->Left(), Scaled(12));
        EXPECT_EQ(Form->StartBtn->Top(), Scaled(8));
    }
}

// Raised outer bevel (light top and left, dark right and bottom) and lowered inner bevel
// (the other way round), one pixel each.
void ExpectTwoPixelFrame(const QImage& I) {
    const TColor light = ColorToRGB(clBtnHighlight), dark = ColorToRGB(clBtnShadow);
    int w = I.width(), h = I.height();
    struct Px {
        int X, Y;
        TColor Want;
    };
    const Px points[] = {
        // Outer ring: the top-right and bottom-left corners belong to the dark side.
        {0, 0, light},
        {w / 2, 0, light},
        {w - 2, 0, light},
        {0, h / 2, light},
        {0, h - 2, light},
        {w - 1, 0, dark},
        {w - 1, h / 2, dark},
        {w - 1, h - 1, dark},
        {0, h - 1, dark},
        {w / 2, h - 1, dark},
        // Inner ring.
        {1, 1, dark},
        {w / 2, 1, dark},
        {w - 3, 1, dark},
        {1, h / 2, dark},
        {1, h - 3, dark},
        {w - 2, 1, light},
        {w - 2, h / 2, light},
        {w - 2, h - 2, light},
        {1, h - 2, light},
        {w / 2, h - 2, light},
    };
    for (const Px& p : points)
        EXPECT_EQ(PixelAt(I, p.X, p.Y), p.Want) << "at " << p.X << "," << p.Y << " of " << w << "x" << h;
}

TEST_F(LayoutTest, PanelsShowATwoPixelBevelFrame) {
    ShowForm();
    QImage trace = Form->Panel1->Widget()->grab().toImage();
    ExpectTwoPixelFrame(trace);
    EXPECT_EQ(PixelAt(trace, 2, 2), clBlack);  // the paint box starts inside the frame
    QImage buttons = Form->Panel2->Widget()->grab().toImage();
    ExpectTwoPixelFrame(buttons);
    EXPECT_EQ(PixelAt(buttons, buttons.width() - 3, buttons.height() - 3), ColorToRGB(clBtnFace));
}

}  // namespace
