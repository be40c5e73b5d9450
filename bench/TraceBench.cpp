// The cost of one WaveIn1Data call: the fill, the trace and the readout on a 617 x 157
// paint box, and the hand-off to an inactive playback component; beside it the same frame
// drawn by a bare QPainter on an image of the same size and format. Both run after the
// window's first paint, with no event processing inside the timed loop on either side.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <cmath>

#include "QtApplication.h"
#include "VirtualDevice.h"
#include "WaveFormat.h"
#include "WaveMain.h"
#include "WaveResolver.h"

namespace {

constexpr int TraceWidth = 617, TraceHeight = 157;
// The paint box's font as the canvas has it after the first paint and WaveIn1Data's SetSize(14).
const char* const ReadoutFamily = "Times New Roman";

std::vector<char> SineBlock() {
    std::vector<char> block(3200);
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        auto s = std::int16_t(10000 * std::sin(double(i) / 20));
        block[i] = char(s & 0xFF), block[i + 1] = char(s >> 8);
    }
    return block;
}

void WaveIn1DataTrace(benchmark::State& State) {
    SetWaveBackend(TVirtualWaveDevice::Create());
    InitializeQt();
    Application->CreateForm(Form1);
    Form1->Show();
    Form1->Panel1->SetAlign(alNone);
    Form1->Panel1->SetBounds(0, 0, TraceWidth + 4, TraceHeight + 4);
    QApplication::processEvents();  // the first paint: the canvas takes the paint box's font
    const unsigned bits = unsigned(State.range(0));
    auto format = MakePcmFormat(8000, 1, bits);
    Form1->WaveIN1->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::copy(format.begin(), format.end(), Form1->WaveIN1->WaveFormat()->FormatData);
    std::vector<char> block = SineBlock();
    for (auto _ : State) Form1->WaveIn1Data(Form1->WaveIN1, block.data(), int(block.size()));
    TPaintBox* box = Form1->PaintBox1;
    if (box->Width() != TraceWidth || box->Height() != TraceHeight || box->Canvas()->Font()->Name() != ReadoutFamily)
        State.SkipWithError("the paint box is not the size or font the peer draws");
    State.SetLabel(std::to_string(box->Width()) + "x" + std::to_string(box->Height()));
    delete Form1;
    Form1 = nullptr;
    SetWaveBackend(nullptr);
}
BENCHMARK(WaveIn1DataTrace)->Arg(16)->Arg(8)->Unit(benchmark::kMicrosecond);

// The same frame with a bare QPainter: the points of the same walk over the block, the
// image filled black, one 617-point polyline in a 1-px solid yellow pen, and the readout
// of the same clock in the same font, white, centred on the top line.
void QPainterTrace(benchmark::State& State) {
    InitializeQt();
    const int W = TraceWidth, H = TraceHeight;
    const int bits = int(State.range(0));
    QImage image(W, H, QImage::Format_RGB32);
    QFont font{QString::fromLatin1(ReadoutFamily)};
    font.setPixelSize(MulDiv(14, ScreenPixelsPerInch(), 72));
    font.setStyleStrategy(QFont::NoAntialias);
    const QPen pen(QColor(255, 255, 0), 0);  // cosmetic: one pixel wide, the toolkit's fastest line
    const QColor white(255, 255, 255);
    std::vector<char> block = SineBlock();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    const int size = int(block.size());
    QPolygon points(W);
    std::uint32_t lastTick = GetTickCount();
    for (auto _ : State) {
        float pos = 0;
        if (bits == 8) {
            const float step = static_cast<float>(double(size) / double(W));
            for (int x = 0; x < W; ++x) {
                points[x] = QPoint(x, int(bytes[std::min(int(pos), size - 1)]) * H / 255);
                pos = pos + step;
            }
        } else {
            const int half = size / 2, last = 2 * (half - 1);
            const float step = static_cast<float>(double(half) / double(W));
            for (int x = 0; x < W; ++x) {
                int o = int(pos);
                if (o % 2) ++o;
                o = std::min(o, last);
                auto s = std::int16_t(bytes[o] | (bytes[o + 1] << 8));
                points[x] = QPoint(x, H / 2 - (int(s) * H) / 65535);
                pos = pos + step * 2;
            }
        }
        std::uint32_t now = GetTickCount();
        double rate = double(size) * 1000 / double(now - lastTick + 1);
        QString text = QString::asprintf("%5.2f BPS", rate);
        lastTick = GetTickCount();

        QPainter p(&image);
        p.fillRect(image.rect(), Qt::black);
        p.setPen(pen);
        p.drawPolyline(points);
        p.setFont(font);
        p.setPen(white);
        p.drawText(image.rect(), Qt::AlignHCenter | Qt::AlignTop, text);
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    State.SetLabel(std::to_string(image.width()) + "x" + std::to_string(image.height()));
}
BENCHMARK(QPainterTrace)->Arg(16)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
