// A program of the installed components: plays PCM and mu-law blocks through TQuavelOut
// on the virtual device and checks that every block arrived, in order, mu-law decoded by
// the installed codecs. Exits 0 when it all did.
#include <tolvane/AcmCodec.h>
#include <tolvane/Controls.h>
#include <tolvane/Forms.h>
#include <tolvane/QuavelIO.h>
#include <tolvane/VirtualDevice.h>
#include <tolvane/WaveCodecs.h>
#include <tolvane/WaveFormat.h>
#include <tolvane/WaveResolver.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Plays Blocks through a TQuavelOut opened on Format until the virtual device has played
// DeviceBytes; what it played by then.
Bytes Play(const Bytes& Format, const std::vector<Bytes>& Blocks, std::size_t DeviceBytes) {
    auto device = TVirtualWaveDevice::Create();
    SetWaveBackend(device);
    Bytes played;
    {
        TWinControl host(nullptr);
        auto* out = new TQuavelOut(&host);  // owned by host
        out->WaveFormat()->SetSize(std::int32_t(Format.size()));
        std::memcpy(out->WaveFormat()->FormatData, Format.data(), Format.size());
        std::size_t done = 0;
        out->OnDone = [&](TObject*) { ++done; };
        out->Open();
        for (const Bytes& b : Blocks) out->Write(reinterpret_cast<const char*>(b.data()), int(b.size()));
        // The device plays only as its clock is moved on. A block is done once the device
        // has taken it, which is before it has been heard.
        auto giveUp = std::chrono::steady_clock::now() + 10s;
        while ((done < Blocks.size() || device->PlayedBytes() < DeviceBytes) &&
               std::chrono::steady_clock::now() < giveUp) {
            device->Advance(20ms);
            if (Application->WaitForMessage(5)) Application->ProcessMessages();
        }
        if (done != Blocks.size()) std::fprintf(stderr, "%zu of %zu blocks done\n", done, Blocks.size());
        played = device->Played();
        out->Close();
    }
    SetWaveBackend(nullptr);
    return played;
}

// Whether Played is Expected with at most silence around it (a device may start with a
// margin of silence): no block lost, repeated or out of order.
bool Holds(const Bytes& Played, const Bytes& Expected) {
    auto at = std::search(Played.begin(), Played.end(), Expected.begin(), Expected.end());
    if (at == Played.end()) return false;
    auto silent = [](std::uint8_t b) { return b == 0; };
    return std::all_of(Played.begin(), at, silent) &&
           std::all_of(at + std::ptrdiff_t(Expected.size()), Played.end(), silent);
}

// G.711 mu-law expansion, the reference the codec's output is held to.
std::int16_t MuLawToLinear(std::uint8_t Code) {
    Code = std::uint8_t(~Code);
    int magnitude = (((Code & 0x0F) << 3) + 0x84) << ((Code >> 4) & 7);
    return std::int16_t((Code & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

bool PlaysPcm() {
    std::vector<Bytes> blocks;
    Bytes expected;
    for (int i = 0; i < 5; ++i) {
        Bytes b(320);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::uint8_t(i * 40 + k % 37);
        expected.insert(expected.end(), b.begin(), b.end());
        blocks.push_back(b);
    }
    if (Holds(Play(MakePcmFormat(8000, 1, 16), blocks, expected.size()), expected)) return true;
    std::fprintf(stderr, "the PCM blocks did not all arrive in order\n");
    return false;
}

bool PlaysMuLaw() {
    SetWaveCodecs(AcmOpenCodec);
    Bytes format(18, 0);  // 8 kHz mono mu-law, no extra bytes
    WriteLE16(&format[0], WAVE_FORMAT_MULAW);
    WriteLE16(&format[2], 1);
    WriteLE32(&format[4], 8000);
    WriteLE32(&format[8], 8000);
    WriteLE16(&format[12], 1);
    WriteLE16(&format[14], 8);
    // Every code once a block, in a different order each block.
    std::vector<Bytes> blocks;
    Bytes expected;
    for (int i = 0; i < 3; ++i) {
        Bytes b(256);
        for (int k = 0; k < 256; ++k) {
            b[k] = std::uint8_t(k * (2 * i + 1) + i);
            std::int16_t s = MuLawToLinear(b[k]);
            expected.push_back(std::uint8_t(s & 0xFF));
            expected.push_back(std::uint8_t((s >> 8) & 0xFF));
        }
        blocks.push_back(b);
    }
    bool ok = Holds(Play(format, blocks, expected.size()), expected);
    SetWaveCodecs({});
    if (!ok) std::fprintf(stderr, "the mu-law blocks did not arrive decoded and in order\n");
    return ok;
}

}  // namespace

int main() {
    bool pcm = PlaysPcm();
    bool muLaw = PlaysMuLaw();
    return pcm && muLaw ? 0 : 1;
}
