// Compressed formats through the real codecs on the virtual device, as the stream sees
// them: audio goes through the codec in batches of whole blocks, so that an A-law or mu-law
// stream (one byte, one sample, a block) is not read or written a sample at a time, which
// a server's stream cannot carry; nothing is lost or repeated, a block split across two
// headers is put together, a capture buffer comes back as soon as its last block's audio
// has come, and the playback policy sees each header's frames.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "AcmCodec.h"
#include "WaveCodecs.h"
#include "WaveTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The virtual device behind a wrapper that keeps how many frames the services asked each
// Read and Write for, and how many each Read got.
class TCountingBackend : public IWaveBackend {
public:
    explicit TCountingBackend(std::shared_ptr<TVirtualWaveDevice> Device) : FDevice(std::move(Device)) {}

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override {
        std::unique_ptr<ICaptureStream> inner;
        MMRESULT r = FDevice->OpenCapture(Format, inner);
        if (r == MMSYSERR_NOERROR) Out = std::make_unique<TCapture>(std::move(inner), *this);
        return r;
    }
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override {
        std::unique_ptr<IPlaybackStream> inner;
        MMRESULT r = FDevice->OpenPlayback(Format, inner);
        if (r == MMSYSERR_NOERROR) Out = std::make_unique<TPlayback>(std::move(inner), *this);
        return r;
    }

    struct TRead {
        std::size_t Asked, Got;
    };
    std::vector<TRead> Reads() const {
        std::lock_guard lock(FLock);
        return FReads;
    }
    std::vector<std::size_t> Writes() const {
        std::lock_guard lock(FLock);
        return FWrites;
    }

private:
    // What both directions pass on to the inner stream, a TInner.
    template <class TInner>
    class TStream : public virtual IWaveStream {
    public:
        TStream(std::unique_ptr<TInner> Inner, TCountingBackend& Owner) : FInner(std::move(Inner)), FOwner(Owner) {}
        void Drop() override { FInner->Drop(); }
        void Interrupt() override { FInner->Interrupt(); }
        bool Pause(std::chrono::microseconds Time) override { return FInner->Pause(Time); }
        std::uint64_t Xruns() const override { return FInner->Xruns(); }
        std::chrono::microseconds Now() const override { return FInner->Now(); }
        void ObserveWorker(const std::atomic<TWorkerState>* State) override { FInner->ObserveWorker(State); }

    protected:
        std::unique_ptr<TInner> FInner;
        TCountingBackend& FOwner;
    };

    class TCapture final : public TStream<ICaptureStream>, public ICaptureStream {
    public:
        using TStream::TStream;
        MMRESULT Start(std::size_t BlockFrames) override { return FInner->Start(BlockFrames); }
        TStreamResult Read(void* Buffer, std::size_t Frames) override {
            TStreamResult r = FInner->Read(Buffer, Frames);
            std::lock_guard lock(FOwner.FLock);
            FOwner.FReads.push_back({Frames, std::size_t(std::max(r.Frames, 0L))});
            return r;
        }
    };

    class TPlayback final : public TStream<IPlaybackStream>, public IPlaybackStream {
    public:
        using TStream::TStream;
        TStreamResult Write(const void* Buffer, std::size_t Frames) override {
            FOwner.Note(FOwner.FWrites, Frames);
            return FInner->Write(Buffer, Frames);
        }
        void Drain() override { FInner->Drain(); }
        std::chrono::microseconds PlaybackMargin() const override { return FInner->PlaybackMargin(); }
        std::optional<std::int64_t> Delay() override { return FInner->Delay(); }
    };

    void Note(std::vector<std::size_t>& Calls, std::size_t Frames) {
        std::lock_guard lock(FLock);
        Calls.push_back(Frames);
    }

    std::shared_ptr<TVirtualWaveDevice> FDevice;
    mutable std::mutex FLock;
    std::vector<TRead> FReads;
    std::vector<std::size_t> FWrites;
};

struct TCodecCase {
    const char* Name;
    WORD Tag;
    unsigned Rate;
    unsigned Channels;
};

Bytes StandardFormat(const TCodecCase& C) {
    for (const Bytes& f : AcmStandardFormats(C.Tag))
        if (ReadLE32(&f[4]) == C.Rate && ReadLE16(&f[2]) == C.Channels) return f;
    ADD_FAILURE() << "no standard format " << C.Name;
    return {};
}

// 16-bit PCM that changes at every sample (a tone and a slower one on top, a different one
// on each channel), so that a lost, repeated or misplaced sample shows in what comes out.
Bytes Signal(unsigned Rate, unsigned Channels, std::size_t Frames) {
    Bytes b(Frames * Channels * 2);
    for (std::size_t i = 0; i < Frames; ++i)
        for (unsigned c = 0; c < Channels; ++c) {
            double t = double(i) / Rate;
            double v = 9000 * std::sin(2 * M_PI * (440 + 110 * c) * t) + 3000 * std::sin(2 * M_PI * 37 * t);
            WriteLE16(&b[(i * Channels + c) * 2], std::uint16_t(std::int16_t(std::lround(v))));
        }
    return b;
}

// Header sizes that are no multiple of a batch, and for GSM and stereo cut through blocks.
constexpr std::size_t HeaderSizes[] = {1000, 333, 1601, 65, 998, 1};

class CodecStream : public VirtualDeviceTest, public ::testing::WithParamInterface<TCodecCase> {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        // Room for all the tests play, so a write is never cut short by the device.
        Device = TVirtualWaveDevice::Create(200000);
        Counting = std::make_shared<TCountingBackend>(Device);
        SetWaveBackend(Counting);
        SetWaveCodecs(AcmOpenCodec);
        Format = StandardFormat(GetParam());
        ASSERT_EQ(AcmOpenCodec(Format.data(), Format.size(), Reference), MMSYSERR_NOERROR);
        BlockFrames = Reference->PcmBlockBytes() / (2 * GetParam().Channels);
        // A stream call that carries less than this is one a server's stream drops out on.
        TenMs = GetParam().Rate / 100;
    }
    void TearDown() override {
        SetWaveCodecs(nullptr);
        VirtualDeviceTest::TearDown();
    }
    // The clock reading at which capture, started at 0, has recorded Frames frames.
    std::chrono::microseconds TimeOfFrame(std::size_t Frames) const {
        return std::chrono::microseconds((std::uint64_t(Frames) * 1000000 + GetParam().Rate - 1) / GetParam().Rate);
    }
    void AdvanceTo(std::chrono::microseconds T) { AdvanceAndSettle(T - Device->Now()); }

    std::shared_ptr<TCountingBackend> Counting;
    Bytes Format;
    std::unique_ptr<IAcmCodec> Reference;  // a codec of the test's own, as a decoder would have
    std::size_t BlockFrames = 0, TenMs = 0;
};

TEST_P(CodecStream, PlaybackWritesBatchesAndPlaysEverySampleOfHeadersThatSplitBlocks) {
    const std::size_t pcmBlock = Reference->PcmBlockBytes(), enc = Reference->EncodedBlockBytes();
    // Half a second, and the header sizes over twice at least.
    const std::size_t blocks = std::max<std::size_t>(GetParam().Rate / 2 / BlockFrames, 8000 / enc + 1);
    Bytes pcm = Signal(GetParam().Rate, GetParam().Channels, blocks * BlockFrames);
    Bytes encoded(blocks * enc);
    for (std::size_t i = 0; i < blocks; ++i) Reference->Encode(&pcm[i * pcmBlock], &encoded[i * enc]);
    // What a decoder makes of the whole stream: what must be heard, every sample once.
    std::unique_ptr<IAcmCodec> decoder;
    ASSERT_EQ(AcmOpenCodec(Format.data(), Format.size(), decoder), MMSYSERR_NOERROR);
    Bytes want(blocks * pcmBlock);
    for (std::size_t i = 0; i < blocks; ++i) decoder->Decode(&encoded[i * enc], &want[i * pcmBlock]);

    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<TBuffer>> headers;
    for (std::size_t at = 0, i = 0; at < encoded.size(); ++i) {
        std::size_t n = std::min(HeaderSizes[i % std::size(HeaderSizes)], encoded.size() - at);
        auto b = std::make_unique<TBuffer>(n);
        std::copy(encoded.begin() + long(at), encoded.begin() + long(at + n), b->Data.begin());
        ASSERT_EQ(waveOutPrepareHeader(h, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        headers.push_back(std::move(b));
        at += n;
    }
    // The device has room for it all: every header is decoded and comes back at once.
    Settle();
    EXPECT_EQ(Window.Of(MM_WOM_DONE).size(), headers.size());
    AdvanceAndSettle(TimeOfFrame(blocks * BlockFrames) + 1s);
    Bytes played = Device->Played();
    ASSERT_EQ(played.size(), want.size());
    EXPECT_TRUE(played == want) << "what played differs from the decoder's samples";
    // Every write carries 10 ms of audio or more, but the last of a header's audio: a
    // stream written a sample at a time (an A-law block is one) cannot keep up. What each
    // header decodes to ends its last batch, so at most one write a header is short.
    const std::vector<std::size_t> writes = Counting->Writes();
    const std::size_t shortWrites =
        std::size_t(std::count_if(writes.begin(), writes.end(), [&](std::size_t F) { return F < TenMs; }));
    EXPECT_LE(shortWrites, headers.size()) << writes.size() << " writes for " << blocks * BlockFrames << " frames";
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_P(CodecStream, CaptureLosesAndRepeatsNothingAndEachBufferComesBackWhenItsLastBlockHasCome) {
    const std::size_t pcmBlock = Reference->PcmBlockBytes(), enc = Reference->EncodedBlockBytes();
    std::vector<std::unique_ptr<TBuffer>> headers;
    std::vector<std::size_t> ends;  // the frame after each header's last block
    std::size_t frames = 0;
    for (std::size_t size : HeaderSizes) {
        size = std::max(size, enc);  // a capture buffer holds a block at least
        headers.push_back(std::make_unique<TBuffer>(size));
        frames += size / enc * BlockFrames;
        ends.push_back(frames);
    }
    Bytes pcm = Signal(GetParam().Rate, GetParam().Channels, frames + GetParam().Rate);
    Device->FeedInput(pcm);
    HWAVEIN h = 0;
    ASSERT_EQ(waveInOpen(&h, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    for (auto& b : headers) {
        ASSERT_EQ(waveInPrepareHeader(h, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &b->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    Settle();
    // A frame short of a header's end it is still being filled; at its end it is back.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        AdvanceTo(TimeOfFrame(ends[i] - 1));
        EXPECT_EQ(Window.Of(MM_WIM_DATA).size(), i) << "header " << i << " a frame before its end";
        AdvanceTo(TimeOfFrame(ends[i]));
        ASSERT_EQ(Window.Of(MM_WIM_DATA).size(), i + 1) << "header " << i << " at its end";
    }
    // The blocks are the encoder's of the samples fed, in order, each once.
    Bytes recorded, want;
    for (auto& b : headers) {
        EXPECT_EQ(b->Header.dwBytesRecorded, b->Data.size() / enc * enc);
        recorded.insert(recorded.end(), b->Data.begin(), b->Data.begin() + long(b->Header.dwBytesRecorded));
    }
    want.resize(frames / BlockFrames * enc);
    for (std::size_t i = 0; i < frames / BlockFrames; ++i) Reference->Encode(&pcm[i * pcmBlock], &want[i * enc]);
    EXPECT_TRUE(recorded == want) << "the recorded blocks differ from the encoder's";
    // No read asks for audio past the end of the buffer in hand: a stream that waits for all
    // it is asked (a server's does) would hold the buffer back for it, a little more delay
    // at each buffer. Reads of 10 ms or a block, whichever is more: a stream read a sample
    // at a time cannot keep up. Each step of the clock above ends one read short at most,
    // and so does each header's end.
    const std::vector<TCountingBackend::TRead> reads = Counting->Reads();
    std::size_t got = 0;
    for (const auto& r : reads) {
        auto head = std::upper_bound(ends.begin(), ends.end(), got);
        if (head == ends.end()) break;
        ASSERT_LE(r.Asked, *head - got) << "a read with " << got << " frames recorded";
        got += r.Got;
    }
    EXPECT_LE(reads.size(), frames / std::max(TenMs, BlockFrames) + 3 * headers.size())
        << "for " << frames << " frames";
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_P(CodecStream, ALiveLoopKeepsThePlaybackMarginAheadOfEachHeader) {
    // The sink takes 0.3 s to start, which the policy drops in its first 5 s a header's
    // frames at a time: only if it is told each header's frames does the loop come back to
    // the margin, and only if it sees every header as a live one's.
    const unsigned rate = GetParam().Rate;
    const std::size_t headerBlocks = std::max<std::size_t>(1, rate / 10 / BlockFrames);  // about 0.1 s
    const std::size_t headerFrames = headerBlocks * BlockFrames;
    const std::size_t margin = rate * 25 / 1000;
    Device->SetPlaybackMargin(25ms);
    Device->SetPlaybackStartDelay(300ms);
    Device->FeedInput(Signal(rate, GetParam().Channels, rate * 8));
    HWAVEIN in = 0;
    HWAVEOUT out = 0;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, Format.data(), Format.size(), Window.Handle(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    const std::size_t size = headerBlocks * Reference->EncodedBlockBytes();
    std::vector<std::unique_ptr<TBuffer>> inHeaders, outHeaders;
    for (int i = 0; i < 4; ++i) {
        inHeaders.push_back(std::make_unique<TBuffer>(size));
        ASSERT_EQ(waveInPrepareHeader(in, &inHeaders.back()->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &inHeaders.back()->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        outHeaders.push_back(std::make_unique<TBuffer>(size));
        ASSERT_EQ(waveOutPrepareHeader(out, &outHeaders.back()->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    std::vector<TBuffer*> idle;
    for (auto& b : outHeaders) idle.push_back(b.get());
    Window.OnNotice = [&](const TNotice& N) {
        if (N.Msg == MM_WOM_DONE)
            for (auto& b : outHeaders)
                if (&b->Header == N.Header) idle.push_back(b.get());
        if (N.Msg != MM_WIM_DATA) return;
        ASSERT_FALSE(idle.empty());
        TBuffer* o = idle.back();
        idle.pop_back();
        std::copy(N.Header->lpData, N.Header->lpData + N.Header->dwBytesRecorded, o->Data.begin());
        EXPECT_EQ(waveOutWrite(out, &o->Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(in, N.Header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    };
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    Settle();
    // Step by step to each header's end, when it is looped: the device then holds the
    // margin and that header. Once the start phase is over, it does so to the policy's
    // StartTolerance (3 ms) and a frame; the 0.3 s the sink's start added, or a part of
    // it, would be far beyond that.
    const std::size_t tolerance = rate * 3 / 1000 + 1;
    for (std::size_t k = 1; TimeOfFrame(k * headerFrames) < 7s; ++k) {
        AdvanceTo(TimeOfFrame(k * headerFrames));
        if (Device->Now() < 5500ms) continue;
        const std::size_t held = Device->PlaybackBuffered();
        EXPECT_LE(held, margin + headerFrames + tolerance) << "at " << Device->Now().count() << " us";
        EXPECT_GE(held + tolerance, margin + headerFrames) << "at " << Device->Now().count() << " us";
        if (HasFailure()) break;
    }
    EXPECT_EQ(Device->Underruns(), 0u);
    Window.OnNotice = nullptr;
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    Application->ProcessMessages();
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecStream,
                         ::testing::Values(TCodecCase{"ALaw8000", WAVE_FORMAT_ALAW, 8000, 1},
                                           TCodecCase{"MuLaw22050", WAVE_FORMAT_MULAW, 22050, 1},
                                           TCodecCase{"ALaw44100Stereo", WAVE_FORMAT_ALAW, 44100, 2},
                                           TCodecCase{"Gsm610", WAVE_FORMAT_GSM610, 8000, 1},
                                           TCodecCase{"ImaAdpcm22050Stereo", WAVE_FORMAT_IMA_ADPCM, 22050, 2}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
