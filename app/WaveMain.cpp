/*
 * Plays back what it records: Start gives playback the recording format and opens both components,
 * and WaveIn1Data then draws each recorded block, shows its byte rate and writes the same bytes to
 * playback. The blocks pass unconverted, so the two formats must match, and the copy is repeated
 * after a format is chosen. LastTick carries the time from one block to the next. Stop and closing
 * the window both close recording, the source, before the playback it feeds.
 */
#include "WaveMain.h"

#include "Forms.h"
#include "Graphics.h"
#include "WaveFormat.h"

const std::string AppTitle = "Tolvane";
TForm1* Form1 = nullptr;

// The form resource finds members by these strings, so a renamed member must keep its string
// unless the resource changes with it.
VCL_DEFINE_CLASS(TForm1, b.Field("WaveIN1", &TForm1::WaveIN1)
                             .Field("WaveOut1", &TForm1::WaveOut1)
                             .Field("Panel1", &TForm1::Panel1)
                             .Field("PaintBox1", &TForm1::PaintBox1)
                             .Field("Panel2", &TForm1::Panel2)
                             .Field("StartBtn", &TForm1::StartBtn)
                             .Field("StopBtn", &TForm1::StopBtn)
                             .Field("CloseBtn", &TForm1::CloseBtn)
                             .Field("SpeedButton1", &TForm1::SpeedButton1)
                             .Method("StartBtnClick", &TForm1::StartBtnClick)
                             .Method("StopBtnClick", &TForm1::StopBtnClick)
                             .Method("WaveIn1Data", &TForm1::WaveIn1Data)
                             .Method("CloseBtnClick", &TForm1::CloseBtnClick)
                             .Method("WaveFormatClick", &TForm1::WaveFormatClick)
                             .Method("FormClose", &TForm1::FormClose)
                             .Method("WaveIN1Open", &TForm1::WaveIN1Open)
                             .Method("WaveIN1Close", &TForm1::WaveIN1Close))

void TForm1::StartBtnClick(TObject*) {
    // Forgets the previous run, so the pause between Stop and Start is not counted into the first
    // rate.
    LastTick = NoBlockYet;
    WaveOut1->WaveFormat()->CopyFrom(WaveIN1->WaveFormat());
    WaveIN1->Open();
    WaveOut1->Open();
    StartBtn->SetEnabled(false);
    StopBtn->SetEnabled(true);
}

void TForm1::StopBtnClick(TObject*) {
    WaveIN1->Close();
    WaveOut1->Close();
    StartBtn->SetEnabled(true);
    StopBtn->SetEnabled(false);
}

void TForm1::CloseBtnClick(TObject*) {
    Close();
}

void TForm1::WaveFormatClick(TObject*) {
    if (WaveIN1->Active() || WaveOut1->Active()) {
        ShowMessage("Cannot change wave format when active !");
        return;
    }
    WaveIN1->WaveFormat()->Choose();
    WaveOut1->WaveFormat()->CopyFrom(WaveIN1->WaveFormat());
}

void TForm1::FormClose(TObject*, TCloseAction&) {
    WaveIN1->Close();
    WaveOut1->Close();
}

void TForm1::WaveIN1Open(TObject*) {
    SetCaption(AppTitle + " - [Active]");
}

void TForm1::WaveIN1Close(TObject*) {
    SetCaption(AppTitle + " - [Inactive]");
}

void TForm1::WaveIn1Data(TObject*, char* Data, int Size) {
    const TQuavel_Format* format = WaveIN1->WaveFormat();
    const auto* wfx = reinterpret_cast<const std::uint8_t*>(format->FormatData);
    // A record too short for wFormatTag or wBitsPerSample is treated as not PCM.
    WORD tag = format->FormatSize >= 2 ? ReadLE16(wfx) : 0;
    WORD bits = format->FormatSize >= 16 ? ReadLE16(wfx + 14) : 0;
    if (format->FormatSize < 16) tag = 0;

    TCanvas* canvas = PaintBox1->Canvas();
    const int W = PaintBox1->Width(), H = PaintBox1->Height();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(Data);

    if (tag == WAVE_FORMAT_PCM) {
        canvas->Pen()->SetColor(clYellow);
        canvas->Brush()->SetStyle(bsSolid);
        canvas->Brush()->SetColor(clBlack);
        canvas->Font()->SetColor(clWhite);
        canvas->Font()->SetSize(14);
        canvas->FillRect(Rect(0, 0, W, H));
        HDC dc = canvas->Handle();
        float pos = 0;
        // A block without a whole sample, or a paint box without width, gets no trace.
        if (bits == 8 && Size >= 1 && W >= 1) {
            const float step = static_cast<float>(double(Size) / double(W));
            // Clamped because adding a rounded step can run past the end. Silence, 128, falls on
            // row 78 in a box 157 high.
            auto row = [&](int i) { return int(bytes[std::min(i, Size - 1)]) * H / 255; };
            MoveToEx(dc, 0, row(0), nullptr);
            for (int x = 0; x < W; ++x) {
                LineTo(dc, x, row(int(pos)));
                pos = pos + step;
            }
        } else if (bits == 16 && Size >= 2 && W >= 1) {
            const int half = Size / 2;
            const float step = static_cast<float>(double(half) / double(W));
            // Size 5 gives half 2 and last 2, so the odd fifth byte is not read.
            const int last = 2 * (half - 1);  // offset of the last whole sample
            auto row = [&](int o) {
                o = std::min(o, last);
                auto s = std::int16_t(bytes[o] | (bytes[o + 1] << 8));
                // With H at 157, 32767 gives 78 - 78, row 0, and -32768 gives 78 + 78, row 156.
                return H / 2 - (int(s) * H) / 65535;
            };
            MoveToEx(dc, 0, row(0), nullptr);
            for (int x = 0; x < W; ++x) {
                int o = int(pos);
                // Keeps the offset on a sample's low byte: 3200 bytes over 617 columns move pos by
                // about 5.19, so column 1 gets 5 and reads from 6.
                if (o % 2) ++o;
                LineTo(dc, x, row(o));
                pos = pos + step * 2;
            }
        }
    } else {
        // Bytes of other formats are not plain samples, so they get no trace, but the rate is
        // still drawn.
        canvas->Brush()->SetColor(clGray);
        canvas->FillRect(Rect(0, 0, W, H));
    }

    HDC dc = canvas->Handle();
    SetBkMode(dc, TRANSPARENT);
    TRect r = Rect(0, 0, PaintBox1->Width(), PaintBox1->Height());
    if (LastTick != NoBlockYet) {
        std::uint32_t now = GetTickCount();
        // The added 1 avoids a zero divisor when two blocks share a tick: 3200 bytes after 200 ms
        // give 3200000 / 201, shown as 15920.40.
        std::uint32_t elapsed = now - LastTick + 1;  // wraps with the clock
        double rate = double(Size) * 1000 / double(elapsed);
        std::string text = Format("%5.2f BPS", rate);
        DrawText(dc, text.c_str(), -1, &r, DT_CENTER | DT_VCENTER);
    }
    // Noted for the first block too, which shows no rate itself but gives the second its interval.
    LastTick = GetTickCount();

    WaveOut1->Write(Data, Size);
}
