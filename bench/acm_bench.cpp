// Encode and decode speed of each codec, block by block as the wave mapper runs them, as a
// multiple of real time: seconds of audio per second of this thread's CPU time, counted as
// acm-vs-sox.sh counts sox's, from the slope between a pass over the first half of the input
// and a pass over all of it, so that any fixed cost of a pass drops out.
//   acm_bench [--input-dir DIR] [--seconds S] [--rounds R]
// With --input-dir it reads DIR/in-<rate>-<channels>.raw (16-bit little-endian PCM, as
// acm-vs-sox.sh writes it for sox and for this program alike); otherwise it makes S seconds
// (default 20) of a sweep and a tone. Each pass is timed R times (default 5), or more where
// two seconds allow, and the least taken. Prints one tab-separated line per codec and
// direction:
//   key  direction  times-real-time  format
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "AcmCodec.h"

namespace {

struct TBenchCodec {
    const char* Key;
    WORD Tag;
    unsigned Rate, Channels;
};

// The largest standard format of each tag: 44.1 kHz stereo, GSM 6.10 at 8 kHz mono.
constexpr TBenchCodec Codecs[] = {
    {"alaw", WAVE_FORMAT_ALAW, 44100, 2},     {"mulaw", WAVE_FORMAT_MULAW, 44100, 2},
    {"ima", WAVE_FORMAT_IMA_ADPCM, 44100, 2}, {"msadpcm", WAVE_FORMAT_ADPCM, 44100, 2},
    {"gsm", WAVE_FORMAT_GSM610, 8000, 1},
};

std::vector<std::uint8_t> FormatOf(const TBenchCodec& C) {
    for (auto& f : AcmStandardFormats(C.Tag))
        if (ReadLE32(f.data() + 4) == C.Rate && ReadLE16(f.data() + 2) == C.Channels) return f;
    return {};
}

std::vector<std::uint8_t> MakeInput(unsigned Rate, unsigned Channels, double Seconds) {
    const std::size_t frames = std::size_t(Rate * Seconds);
    std::vector<std::uint8_t> pcm(frames * Channels * 2);
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / Rate, hz = 300 + 2700 * std::fmod(t, 1.0);
        phase += 2 * std::numbers::pi * hz / Rate;
        for (unsigned ch = 0; ch < Channels; ++ch) {
            double v = ch == 0 ? std::sin(phase) : std::sin(2 * std::numbers::pi * 1130 * t);
            WriteLE16(pcm.data() + 2 * (i * Channels + ch), std::uint16_t(std::int16_t(std::lround(12000 * v))));
        }
    }
    return pcm;
}

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds of audio per CPU second over the blocks past the first half: the least CPU time
// of a pass over the first Blocks / 2 blocks and of a pass over all Blocks, over Rounds
// rounds or as many more as two seconds of them take (at most 50), and their difference.
template <class TPass>
double TimesRealTime(TPass Pass, std::size_t Blocks, double SecondsPerBlock, int Rounds) {
    const std::size_t half = Blocks / 2;
    double halfCpu = 1e300, wholeCpu = 1e300;
    const double begin = CpuSeconds();
    for (int round = 0; round < Rounds || (round < 50 && CpuSeconds() - begin < 2); ++round) {
        double start = CpuSeconds();
        Pass(half);
        halfCpu = std::min(halfCpu, CpuSeconds() - start);
        start = CpuSeconds();
        Pass(Blocks);
        wholeCpu = std::min(wholeCpu, CpuSeconds() - start);
    }
    const double extraCpu = wholeCpu - halfCpu;
    return extraCpu > 0 ? double(Blocks - half) * SecondsPerBlock / extraCpu : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string inputDir;
    double seconds = 20;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--input-dir") == 0)
            inputDir = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: acm_bench [--input-dir DIR] [--seconds S] [--rounds R]\n");
            return 2;
        }
    }

    for (const auto& c : Codecs) {
        const auto format = FormatOf(c);
        std::unique_ptr<IAcmCodec> codec;
        if (MMRESULT r = AcmOpenCodec(format.data(), format.size(), codec)) {
            std::fprintf(stderr, "acm_bench: %s does not open (%u)\n", c.Key, r);
            return 1;
        }
        std::vector<std::uint8_t> pcm;
        if (!inputDir.empty()) {
            const std::string path =
                inputDir + "/in-" + std::to_string(c.Rate) + "-" + std::to_string(c.Channels) + ".raw";
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "acm_bench: cannot read %s\n", path.c_str());
                return 1;
            }
            pcm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            pcm = MakeInput(c.Rate, c.Channels, seconds);
        }
        const std::size_t pcmBlock = codec->PcmBlockBytes(), encBlock = codec->EncodedBlockBytes();
        const std::size_t blocks = pcm.size() / pcmBlock;
        const double secondsPerBlock = double(pcmBlock) / (2.0 * c.Channels * c.Rate);
        if (blocks < 2) {
            std::fprintf(stderr, "acm_bench: too little input for %s\n", c.Key);
            return 1;
        }
        std::vector<std::uint8_t> encoded(blocks * encBlock), decoded(blocks * pcmBlock);

        const double encode = TimesRealTime(
            [&](std::size_t n) {
                for (std::size_t b = 0; b < n; ++b) codec->Encode(&pcm[b * pcmBlock], &encoded[b * encBlock]);
            },
            blocks, secondsPerBlock, rounds);
        const double decode = TimesRealTime(
            [&](std::size_t n) {
                for (std::size_t b = 0; b < n; ++b) codec->Decode(&encoded[b * encBlock], &decoded[b * pcmBlock]);
            },
            blocks, secondsPerBlock, rounds);
        const std::string description = AcmFormatDescription(format);
        std::printf("%s\tencode\t%.1f\t%s\n", c.Key, encode, description.c_str());
        std::printf("%s\tdecode\t%.1f\t%s\n", c.Key, decode, description.c_str());
        std::fflush(stdout);
    }
    return 0;
}
