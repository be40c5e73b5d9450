// The cost of one WaveIn1Data call: the fill, the 16-bit trace and the readout on a
// 617 x 157 paint box, and the hand-off to an inactive playback component.
#include <benchmark/benchmark.h>

#include <cmath>

#include "QtApplication.h"
#include "VirtualDevice.h"
#include "WaveFormat.h"
#include "WaveMain.h"

namespace {

void WaveIn1DataTrace(benchmark::State& State) {
    SetWaveBackend(std::make_shared<TVirtualWaveDevice>());
    InitializeQt();
    Application->CreateForm(Form1);
    Form1->Show();
    Form1->Panel1->SetAlign(alNone);
    Form1->Panel1->SetBounds(0, 0, 621, 161);
    const unsigned bits = unsigned(State.range(0));
    auto format = MakePcmFormat(8000, 1, bits);
    Form1->WaveIN1->WaveFormat()->SetSize(std::int32_t(format.size()));
    std::copy(format.begin(), format.end(), Form1->WaveIN1->WaveFormat()->FormatData);
    std::vector<char> block(3200);
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        auto s = std::int16_t(10000 * std::sin(double(i) / 20));
        block[i] = char(s & 0xFF), block[i + 1] = char(s >> 8);
    }
    for (auto _ : State) Form1->WaveIn1Data(Form1->WaveIN1, block.data(), int(block.size()));
    State.SetLabel(std::to_string(Form1->PaintBox1->Width()) + "x" + std::to_string(Form1->PaintBox1->Height()));
    delete Form1;
    Form1 = nullptr;
    SetWaveBackend(nullptr);
}
BENCHMARK(WaveIn1DataTrace)->Arg(16)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
