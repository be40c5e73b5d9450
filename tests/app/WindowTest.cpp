// The main window under Qt's offscreen platform, loaded from its stored form, with the
// virtual sound device: start-up state, recording control, keys, layout, and the trace
// and readout read back from the paint box's pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "../wave/WaveTestSupport.h"
#include "Graphics.h"
#include "QtApplication.h"
#include "WaveMain.h"
#include "WaveResolver.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        MessageQueue::Clear();
        Device = TVirtualWaveDevice::Create();
        SetWaveBackend(Device);
        InitializeQt();
        FOld = SetMessageBoxPresenter(
            [this](TMessageBoxKind, const std::string&, const std::string& T) { Boxes.push_back(T); });
        Application->CreateForm(Form1);
        Form1->Show();
        QApplication::processEvents();
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
        SetTickCountSource(nullptr);
        SetMessageBoxPresenter(FOld);
        SetWaveBackend(nullptr);
        MessageQueue::Clear();
    }
    void Pump(int Ms = 20) {
        PumpUntil([] { return false; }, Ms);
    }
    void Key(int K) {
        QTest::keyClick(Form1->Widget()->window(), Qt::Key(K));
        Pump();
    }
    TColor Pixel(int X, int Y) { return Form1->PaintBox1->Canvas()->Pixels(X, Y); }
    int CountInColumn(int X, TColor C) {
        int n = 0;
        for (int y = 0; y < Form1->PaintBox1->Height(); ++y) n += Pixel(X, y) == C;
        return n;
    }
    void Data(const Bytes& Block) {
        Form1->WaveIn1Data(Form1->WaveIN1, const_cast<char*>(reinterpret_cast<const char*>(Block.data())),
                           int(Block.size()));
    }
    // A PCM format of that many bits in WaveIN1's record.
    void Bits(int B) {
        Bytes f = MakePcmFormat(8000, 1, unsigned(B));
        Form1->WaveIN1->WaveFormat()->SetSize(std::int32_t(f.size()));
        std::copy(f.begin(), f.end(), Form1->WaveIN1->WaveFormat()->FormatData);
    }
    // The paint box at exactly W x H.
    void Size(int W, int H) {
        Form1->Panel1->SetAlign(alNone);
        Form1->Panel1->SetBounds(0, 0, W + 4, H + 4);
        Pump();
        ASSERT_EQ(Form1->PaintBox1->Width(), W);
        ASSERT_EQ(Form1->PaintBox1->Height(), H);
    }

    std::shared_ptr<TVirtualWaveDevice> Device;
    std::vector<std::string> Boxes;

private:
    TMessageBoxPresenter FOld;
};

TEST_F(Window, StartsIdleWithTheStoredLayoutAndFormats) {
    EXPECT_EQ(Form1->Caption(), "Tolvane");
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->StopBtn->Enabled());
    EXPECT_EQ(Pixel(Form1->PaintBox1->Width() / 2, Form1->PaintBox1->Height() / 2), clBlack);
    EXPECT_EQ(Form1->WaveIN1->WaveFormat()->FormatSize, 50);
    EXPECT_EQ(Form1->WaveOut1->WaveFormat()->FormatSize, 50);
    EXPECT_EQ(Form1->WaveIN1->Buffers(), 6);
    EXPECT_EQ(Form1->WaveIN1->ABufferTime(), 0.2);
    EXPECT_EQ(Form1->WaveIN1->DesignLeft(), 192);
}

TEST_F(Window, StartAndStopSwapTheButtonsAndTheCaptionFollowsTheDevice) {
    Form1->StartBtnClick(Form1->StartBtn);
    EXPECT_FALSE(Form1->StartBtn->Enabled());
    EXPECT_TRUE(Form1->StopBtn->Enabled());
    ASSERT_TRUE(PumpUntil([] { return Form1->Caption() == "Tolvane - [Active]"; }));
    // The stored GSM playback format was replaced by the recording format.
    EXPECT_EQ(Device->LastOpened(TWaveDirection::Playback)->BitsPerSample, 16u);
    EXPECT_EQ(ReadLE16(reinterpret_cast<std::uint8_t*>(Form1->WaveOut1->WaveFormat()->FormatData)), WAVE_FORMAT_PCM);
    Form1->StopBtnClick(Form1->StopBtn);
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->StopBtn->Enabled());
    ASSERT_TRUE(PumpUntil([] { return Form1->Caption() == "Tolvane - [Inactive]"; }));
}

TEST_F(Window, WaveFormatIsRefusedWhileActive) {
    Form1->StartBtnClick(Form1->StartBtn);
    QTest::mouseClick(Form1->PaintBox1->Widget(), Qt::LeftButton);
    Form1->WaveFormatClick(Form1->SpeedButton1);
    EXPECT_EQ(Boxes, (std::vector<std::string>{"Cannot change wave format when active !",
                                               "Cannot change wave format when active !"}));
    Form1->StopBtnClick(Form1->StopBtn);
}

TEST_F(Window, EnterStartsEnterStopsEscapeCloses) {
    Key(Qt::Key_Return);
    EXPECT_TRUE(Form1->WaveIN1->Active());
    ASSERT_TRUE(PumpUntil([] { return Form1->Caption() == "Tolvane - [Active]"; }));
    Key(Qt::Key_Return);
    EXPECT_FALSE(Form1->WaveIN1->Active());
    ASSERT_TRUE(PumpUntil([] { return Form1->Caption() == "Tolvane - [Inactive]"; }));
    Key(Qt::Key_Escape);
    EXPECT_FALSE(Form1->Widget()->isVisible());
}

TEST_F(Window, ClosingWhileRecordingClosesBothDevices) {
    Form1->StartBtnClick(Form1->StartBtn);
    Form1->Close();
    EXPECT_FALSE(Form1->WaveIN1->Active());
    EXPECT_FALSE(Form1->WaveOut1->Active());
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Capture), 0);
    EXPECT_EQ(Device->OpenCount(TWaveDirection::Playback), 0);
}

TEST_F(Window, TheTraceAreaKeepsItsWidthAndFollowsTheHeight) {
    int traceWidth = Form1->Panel1->Width(), buttonsWidth = Form1->Panel2->Width();
    int traceHeight = Form1->PaintBox1->Height();
    Form1->SetWidth(Form1->Width() - 40);
    Pump();
    EXPECT_EQ(Form1->Panel1->Width(), traceWidth);
    EXPECT_EQ(Form1->Panel2->Width(), buttonsWidth - 40);
    Form1->SetHeight(Form1->Height() - 30);
    Pump();
    EXPECT_EQ(Form1->PaintBox1->Height(), traceHeight - 30);
    EXPECT_EQ(Form1->PaintBox1->Width(), traceWidth - 4);  // inside the 2-pixel frame
}

TEST_F(Window, SampleValuesLieOnTheirRows) {
    Size(617, 157);
    struct {
        int Bits;
        int Value;
        int Row;
    } cases[] = {{8, 0, 0}, {8, 128, 78}, {16, 0, 78}, {16, 32767, 0}, {16, -32768, 156}, {16, 16384, 39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bits) + " bits, " + std::to_string(c.Value));
        Bits(c.Bits);
        Bytes block(3200);
        for (std::size_t i = 0; i < block.size(); i += c.Bits / 8)
            if (c.Bits == 8)
                block[i] = std::uint8_t(c.Value);
            else
                WriteLE16(&block[i], std::uint16_t(std::int16_t(c.Value)));
        Data(block);
        EXPECT_EQ(Pixel(300, c.Row), clYellow);
        EXPECT_EQ(CountInColumn(300, clYellow), 1);
    }
    // 8-bit 255 lies on row H, just below the paint box: nothing is seen.
    Bits(8);
    Data(Bytes(3200, 255));
    EXPECT_EQ(CountInColumn(300, clYellow), 0);
}

TEST_F(Window, EachColumnReadsTheOffsetsOfTheWalk) {
    Size(617, 157);
    // A block at one level but for a spike at one offset: the spike shows in a column only
    // if the walk reads that offset.
    auto spiked = [&](int Bits, int Offset) {
        Bytes block(3200, Bits == 8 ? 128 : 0);
        if (Bits == 8)
            block[std::size_t(Offset)] = 0;
        else
            WriteLE16(&block[std::size_t(Offset)], 32767);
        Data(block);
    };
    const int sixteen[] = {0, 6, 10, 16, 20, 26, 32, 36};
    const int eight[] = {0, 5, 10, 15, 20, 25, 31, 36};
    for (int x = 1; x < 8; ++x) {
        Bits(16);
        spiked(16, sixteen[x]);
        EXPECT_EQ(Pixel(x, 0), clYellow) << "16-bit column " << x;
        spiked(16, sixteen[x] - 2);
        EXPECT_EQ(Pixel(x, 0), clBlack) << "16-bit column " << x << " reads only its offset";
        Bits(8);
        spiked(8, eight[x]);
        EXPECT_EQ(Pixel(x, 0), clYellow) << "8-bit column " << x;
        spiked(8, eight[x] - 1);
        EXPECT_EQ(Pixel(x, 0), clBlack) << "8-bit column " << x << " reads only its offset";
    }
}

TEST_F(Window, ShortAndOddBlocksAreReadWithinTheirBytes) {
    Size(617, 157);
    Bits(16);
    // 600 bytes: the walk would pass offset 598; the last columns read the last sample.
    Bytes block(600, 0);
    WriteLE16(&block[598], 32767);
    Data(block);
    EXPECT_EQ(Pixel(615, 0), clYellow);  // the last column's own point is the excluded end
    // An odd size: the lone last byte is never read (AddressSanitizer would see it).
    auto odd = std::make_unique<char[]>(3201);
    std::memset(odd.get(), 0, 3201);
    Form1->WaveIn1Data(Form1->WaveIN1, odd.get(), 3201);
    EXPECT_EQ(Pixel(300, 78), clYellow);
    // No whole sample: no trace, the area is just black.
    Data(Bytes(1, 0x7F));
    EXPECT_EQ(CountInColumn(300, clYellow), 0);
}

TEST_F(Window, OtherFormatsGreyTheAreaAndOtherSampleSizesDrawNoTrace) {
    Size(617, 157);
    Bytes gsm = {0x31, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x59, 0x06, 0, 0, 0x41, 0, 0, 0, 2, 0, 0x40, 0x01};
    Form1->WaveIN1->WaveFormat()->SetSize(std::int32_t(gsm.size()));
    std::copy(gsm.begin(), gsm.end(), Form1->WaveIN1->WaveFormat()->FormatData);
    Data(Bytes(325, 0x55));
    EXPECT_EQ(Pixel(300, 100), clGray);
    EXPECT_EQ(Pixel(0, 0), clGray);
    EXPECT_EQ(CountInColumn(300, clYellow), 0);
    Bits(24);
    Data(Bytes(3000, 0x40));
    EXPECT_EQ(Pixel(300, 100), clBlack);
    EXPECT_EQ(CountInColumn(300, clYellow), 0);
}

// The top rows of the paint box, where the readout stands.
std::vector<TColor> TopRows(TCanvas* C, int W) {
    std::vector<TColor> out;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < W; ++x) out.push_back(C->Pixels(x, y));
    return out;
}

TEST_F(Window, TheReadoutShowsTheRateAgainstThePreviousBlock) {
    Size(617, 157);
    Bits(16);
    struct {
        std::uint32_t First, Second;
        std::size_t Size;
        const char* Text;
    } cases[] = {
        {1000, 1200, 3200, "15920.40 BPS"},        // 3200 * 1000 / 201
        {1000, 1200, 0, " 0.00 BPS"},              // an empty block
        {0xFFFFFF9Cu, 100, 3200, "15920.40 BPS"},  // the clock wraps between the blocks
        {5000, 5000, 3200, "3200000.00 BPS"},      // the same millisecond: elapsed is 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::uint32_t now = c.First;
        SetTickCountSource([&] { return now; });
        Form1->StartBtnClick(Form1->StartBtn);  // LastTick := -1
        Form1->StopBtnClick(Form1->StopBtn);
        Data(Bytes(3200, 0));  // first block: no readout
        EXPECT_EQ(TopRows(Form1->PaintBox1->Canvas(), 617), std::vector<TColor>(30 * 617, clBlack));
        now = c.Second;
        Data(Bytes(c.Size, 0));
        std::vector<TColor> drawn = TopRows(Form1->PaintBox1->Canvas(), 617);
        // The same text drawn by hand in the same place with the same font.
        TCanvas* canvas = Form1->PaintBox1->Canvas();
        canvas->FillRect(Rect(0, 0, 617, 157));
        HDC dc = canvas->Handle();
        SetBkMode(dc, TRANSPARENT);
        TRect r = Rect(0, 0, 617, 157);
        DrawText(dc, c.Text, -1, &r, DT_CENTER | DT_VCENTER);
        EXPECT_EQ(drawn, TopRows(canvas, 617));
        EXPECT_NE(drawn, std::vector<TColor>(30 * 617, clBlack));
    }
}

}  // namespace
