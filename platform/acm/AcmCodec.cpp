// The codecs of the compressed format tags, over libavcodec: GSM 6.10 in its WAV framing,
// IMA ADPCM and MS ADPCM as WAV files block them, A-law and mu-law.
#include "AcmCodec.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "AcmFormatRules.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

static_assert(std::endian::native == std::endian::little, "PCM blocks are little-endian; so are frames here");

namespace {

using namespace acm;

struct TContextFree {
    void operator()(AVCodecContext* C) const { avcodec_free_context(&C); }
};
struct TFrameFree {
    void operator()(AVFrame* F) const { av_frame_free(&F); }
};
struct TPacketFree {
    void operator()(AVPacket* P) const { av_packet_free(&P); }
};
using TContextPtr = std::unique_ptr<AVCodecContext, TContextFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;

MMRESULT FromAv(int Error) {
    return Error == AVERROR(ENOMEM) ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
}

// The decoders report every damaged block on stderr; the audio path must not print, and
// a failed open is answered with a code anyway.
void QuietLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

AVCodecID CodecId(WORD Tag) {
    switch (Tag) {
        case WAVE_FORMAT_ADPCM:
            return AV_CODEC_ID_ADPCM_MS;
        case WAVE_FORMAT_ALAW:
            return AV_CODEC_ID_PCM_ALAW;
        case WAVE_FORMAT_MULAW:
            return AV_CODEC_ID_PCM_MULAW;
        case WAVE_FORMAT_IMA_ADPCM:
            return AV_CODEC_ID_ADPCM_IMA_WAV;
        case WAVE_FORMAT_GSM610:
            return AV_CODEC_ID_GSM_MS;
        default:
            return AV_CODEC_ID_NONE;
    }
}

// 16-bit samples, interleaved or one plane a channel, whichever the codec takes.
AVSampleFormat PickSampleFormat(const AVCodec* Codec) {
    if (!Codec->sample_fmts) return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat* f = Codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P) return *f;
    return AV_SAMPLE_FMT_NONE;
}

// A context for the format, set up as a WAV file's reader or writer would set it up: the
// cbSize bytes as extradata, nBlockAlign as block_align. Setup, if given, runs last before
// the context opens.
MMRESULT OpenContext(const AVCodec* Codec, const TCompressedFormat& F, TContextPtr& Out,
                     const std::function<void(AVCodecContext*)>& Setup = {}) {
    if (!Codec) return MMSYSERR_NODRIVER;
    TContextPtr c(avcodec_alloc_context3(Codec));
    if (!c) return MMSYSERR_NOMEM;
    c->sample_rate = int(F.Rate);
    av_channel_layout_default(&c->ch_layout, int(F.Channels));
    c->time_base = AVRational{1, int(F.Rate)};
    c->block_align = int(F.BlockAlign);
    c->thread_count = 1;
    const bool encoder = av_codec_is_encoder(Codec);
    if (F.Tag == WAVE_FORMAT_IMA_ADPCM || F.Tag == WAVE_FORMAT_ADPCM) c->bits_per_coded_sample = 4;
    if (encoder) {
        c->sample_fmt = PickSampleFormat(Codec);
        if (c->sample_fmt == AV_SAMPLE_FMT_NONE) return MMSYSERR_NODRIVER;
        // The ADPCM encoders take their block from this option, not from block_align.
        if (F.Tag == WAVE_FORMAT_IMA_ADPCM || F.Tag == WAVE_FORMAT_ADPCM)
            if (av_opt_set_int(c.get(), "block_size", F.BlockAlign, AV_OPT_SEARCH_CHILDREN) < 0) return MMSYSERR_ERROR;
        // GSM 6.10 is defined at 8 kHz; WAV files carry it at other rates too.
        if (F.Tag == WAVE_FORMAT_GSM610) c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    } else if (F.ExtraSize) {
        c->extradata = static_cast<std::uint8_t*>(av_mallocz(F.ExtraSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) return MMSYSERR_NOMEM;
        std::memcpy(c->extradata, F.Extra, F.ExtraSize);
        c->extradata_size = int(F.ExtraSize);
    }
    if (Setup) Setup(c.get());
    if (int r = avcodec_open2(c.get(), Codec, nullptr); r < 0) return FromAv(r);
    Out = std::move(c);
    return MMSYSERR_NOERROR;
}

// Buffers of one size that the codec lends libavcodec as references, and takes back. Every
// AVBufferRef that libavcodec lets go of is freed, and av_buffer_pool_get allocates a new one
// each call even when it reuses the buffer; so the store keeps the reference that comes back
// whole, the only one left to its buffer, and lends that same reference again.
class TBufferStore {
public:
    TBufferStore() = default;
    TBufferStore(const TBufferStore&) = delete;
    TBufferStore& operator=(const TBufferStore&) = delete;
    ~TBufferStore() {
        av_buffer_unref(&FKept);
        av_buffer_pool_uninit(&FPool);  // freed once libavcodec has let go of the last buffer
    }

    // Zeroed buffers, so that a packet's padding reads as zeros.
    bool Init(std::size_t Bytes) {
        FBytes = Bytes;
        FPool = av_buffer_pool_init(Bytes, av_buffer_allocz);
        return FPool != nullptr;
    }
    std::size_t Bytes() const { return FBytes; }
    // A reference to Bytes() writable bytes: the one kept, else one from the pool (which
    // allocates the reference); nullptr when out of memory.
    AVBufferRef* Lend() {
        if (FKept) return std::exchange(FKept, nullptr);
        return av_buffer_pool_get(FPool);
    }
    // Takes Ref over, and clears it, when it is the only reference to at least Bytes() and
    // none is kept yet; otherwise leaves it to its holder.
    void TakeBack(AVBufferRef*& Ref) {
        if (!FKept && Ref && Ref->size >= FBytes && av_buffer_is_writable(Ref)) FKept = std::exchange(Ref, nullptr);
    }

private:
    AVBufferPool* FPool = nullptr;
    AVBufferRef* FKept = nullptr;
    std::size_t FBytes = 0;
};

// Bytes of one frame of Samples samples a channel, in either 16-bit layout, with
// libavutil's default alignment of each plane.
std::size_t FrameBytes(unsigned Channels, std::size_t Samples) {
    int bytes = 0;
    for (AVSampleFormat format : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P})
        bytes = std::max(bytes, av_samples_get_buffer_size(nullptr, int(Channels), int(Samples), format, 0));
    return std::size_t(bytes);
}

// Points the frame's planes into Buffer, its one reference; the frame's format, channels
// and nb_samples say where.
int AttachBuffer(AVFrame* Frame, AVBufferRef* Buffer) {
    Frame->buf[0] = Buffer;
    Frame->extended_data = Frame->data;
    const int r = av_samples_fill_arrays(Frame->data, Frame->linesize, Buffer->data, Frame->ch_layout.nb_channels,
                                         Frame->nb_samples, AVSampleFormat(Frame->format), 0);
    return r < 0 ? r : 0;
}

// A block codec: each Encode is one frame of SamplesPerBlock samples into one packet of
// nBlockAlign bytes, each Decode the reverse. Every buffer is made at open and goes round:
// the encoder's input frame and the decoder's packet are the codec's own, written again once
// libavcodec has let go of them, and the encoder's packets and the decoder's frames come
// from the codec's stores through get_encode_buffer and get_buffer2.
//
// What libavcodec 5.1 still allocates in each call, its small reference records, which its
// public API gives no way to lend it: avcodec_send_frame references the input frame
// (av_frame_ref: one AVBufferRef), so an Encode makes one allocation; avcodec_send_packet
// references the packet (av_packet_ref: one AVBufferRef), and ff_get_buffer attaches its
// per-frame decoding record to every frame it gets (a FrameDecodeData with its AVBuffer and
// AVBufferRef), so a Decode makes four. Each is freed before the call returns; none holds
// audio.
class TBlockCodec final : public IAcmCodec {
public:
    MMRESULT Open(const TCompressedFormat& F);

    TPcmFormat Pcm() const override { return FPcm; }
    std::size_t PcmBlockBytes() const override { return FSamples * FPcm.FrameBytes(); }
    std::size_t EncodedBlockBytes() const override { return FEncodedBytes; }
    void Encode(const std::uint8_t* Pcm, std::uint8_t* Encoded) override;
    void Decode(const std::uint8_t* Encoded, std::uint8_t* Pcm) override;

private:
    bool EncodeBlock(const std::uint8_t* Pcm, std::uint8_t* Encoded);
    bool DecodeBlock(const std::uint8_t* Encoded, std::uint8_t* Pcm);
    // libavcodec's buffer callbacks, on the thread that encodes or decodes; opaque is the codec.
    static int GetPacketBuffer(AVCodecContext* C, AVPacket* P, int Flags);
    static int GetFrameBuffer(AVCodecContext* C, AVFrame* F, int Flags);

    TPcmFormat FPcm;
    std::size_t FSamples = 0;  // per channel in one block
    std::size_t FEncodedBytes = 0;
    // Declared before the contexts, so that the contexts go first; the pools would outlive
    // them anyway until their last buffer came back.
    TBufferStore FEncoderFrames, FEncoderPackets, FDecoderFrames, FDecoderPackets;
    TContextPtr FEncoder, FDecoder;
    TFramePtr FEncoderFrame, FDecoderFrame;
    TPacketPtr FEncoderPacket, FDecoderPacket;
    std::int64_t FNextPts = 0;
    std::vector<std::uint8_t> FSilence;  // the encoded silent block: what a failed Encode gives
};

int TBlockCodec::GetPacketBuffer(AVCodecContext* C, AVPacket* P, int Flags) {
    TBufferStore& store = static_cast<TBlockCodec*>(C->opaque)->FEncoderPackets;
    if (std::size_t(P->size) + AV_INPUT_BUFFER_PADDING_SIZE > store.Bytes())
        return avcodec_default_get_encode_buffer(C, P, Flags);
    P->buf = store.Lend();
    if (!P->buf) return AVERROR(ENOMEM);
    P->data = P->buf->data;
    return 0;
}

int TBlockCodec::GetFrameBuffer(AVCodecContext* C, AVFrame* F, int Flags) {
    TBufferStore& store = static_cast<TBlockCodec*>(C->opaque)->FDecoderFrames;
    const int bytes =
        av_samples_get_buffer_size(nullptr, F->ch_layout.nb_channels, F->nb_samples, AVSampleFormat(F->format), 0);
    if (bytes < 0 || std::size_t(bytes) > store.Bytes() || F->ch_layout.nb_channels > AV_NUM_DATA_POINTERS)
        return avcodec_default_get_buffer2(C, F, Flags);
    AVBufferRef* b = store.Lend();
    if (!b) return AVERROR(ENOMEM);
    return AttachBuffer(F, b);
}

MMRESULT TBlockCodec::Open(const TCompressedFormat& F) {
    FPcm = TPcmFormat{F.Rate, F.Channels, 16};
    FSamples = F.SamplesPerBlock;
    FEncodedBytes = F.BlockAlign;
    const std::size_t frameBytes = FrameBytes(F.Channels, FSamples);
    if (!frameBytes) return MMSYSERR_ERROR;
    if (!FEncoderFrames.Init(frameBytes) || !FDecoderFrames.Init(frameBytes) ||
        !FEncoderPackets.Init(FEncodedBytes + AV_INPUT_BUFFER_PADDING_SIZE) ||
        !FDecoderPackets.Init(FEncodedBytes + AV_INPUT_BUFFER_PADDING_SIZE))
        return MMSYSERR_NOMEM;

    const AVCodecID id = CodecId(F.Tag);
    // Every encoder and decoder here takes buffers from its user (AV_CODEC_CAP_DR1).
    auto lend = [this](AVCodecContext* c) {
        c->opaque = this;
        if (av_codec_is_encoder(c->codec))
            c->get_encode_buffer = GetPacketBuffer;
        else
            c->get_buffer2 = GetFrameBuffer;
    };
    if (MMRESULT r = OpenContext(avcodec_find_encoder(id), F, FEncoder, lend)) return r;
    if (MMRESULT r = OpenContext(avcodec_find_decoder(id), F, FDecoder, lend)) return r;

    // The encoder must block exactly as the format says, or its blocks would not fit the
    // WAV file the format block heads.
    if (std::size_t(FEncoder->frame_size) != FSamples || std::size_t(FEncoder->block_align) != FEncodedBytes)
        return MMSYSERR_ERROR;
    if (F.Tag == WAVE_FORMAT_ADPCM && (std::size_t(FEncoder->extradata_size) != F.ExtraSize ||
                                       std::memcmp(FEncoder->extradata, F.Extra, F.ExtraSize) != 0))
        return MMSYSERR_ERROR;

    FEncoderFrame.reset(av_frame_alloc());
    FDecoderFrame.reset(av_frame_alloc());
    FEncoderPacket.reset(av_packet_alloc());
    FDecoderPacket.reset(av_packet_alloc());
    if (!FEncoderFrame || !FDecoderFrame || !FEncoderPacket || !FDecoderPacket) return MMSYSERR_NOMEM;
    AVFrame* f = FEncoderFrame.get();
    f->nb_samples = int(FSamples);
    f->format = FEncoder->sample_fmt;
    f->sample_rate = int(F.Rate);
    if (int r = av_channel_layout_copy(&f->ch_layout, &FEncoder->ch_layout); r < 0) return FromAv(r);
    if (AVBufferRef* b = FEncoderFrames.Lend(); !b || AttachBuffer(f, b) < 0) return MMSYSERR_NOMEM;
    AVPacket* p = FDecoderPacket.get();
    p->buf = FDecoderPackets.Lend();
    if (!p->buf) return MMSYSERR_NOMEM;
    p->data = p->buf->data;
    p->size = int(FEncodedBytes);

    // One silent block through both directions proves the framing before any audio does,
    // and leaves the stores their references.
    std::vector<std::uint8_t> pcm(PcmBlockBytes(), 0);
    FSilence.resize(FEncodedBytes);
    if (!EncodeBlock(pcm.data(), FSilence.data()) || !DecodeBlock(FSilence.data(), pcm.data())) return MMSYSERR_ERROR;
    avcodec_flush_buffers(FDecoder.get());
    return MMSYSERR_NOERROR;
}

bool TBlockCodec::EncodeBlock(const std::uint8_t* Pcm, std::uint8_t* Encoded) {
    AVFrame* f = FEncoderFrame.get();
    // The encoder lets go of the frame within avcodec_send_frame; should it hold on, the
    // frame takes another buffer.
    if (!f->buf[0] || !av_buffer_is_writable(f->buf[0])) {
        av_buffer_unref(&f->buf[0]);
        AVBufferRef* b = FEncoderFrames.Lend();
        if (!b || AttachBuffer(f, b) < 0) return false;
    }
    const unsigned channels = FPcm.Channels;
    if (av_sample_fmt_is_planar(AVSampleFormat(f->format))) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            auto* plane = reinterpret_cast<std::int16_t*>(f->extended_data[ch]);
            for (std::size_t i = 0; i < FSamples; ++i) std::memcpy(&plane[i], Pcm + 2 * (i * channels + ch), 2);
        }
    } else {
        std::memcpy(f->data[0], Pcm, PcmBlockBytes());
    }
    f->pts = FNextPts;
    FNextPts += std::int64_t(FSamples);

    AVPacket* p = FEncoderPacket.get();
    if (avcodec_send_frame(FEncoder.get(), f) < 0) return false;
    bool ok = false;
    // One frame gives one packet; anything beyond is drained so the next call starts even.
    while (avcodec_receive_packet(FEncoder.get(), p) == 0) {
        if (!ok && std::size_t(p->size) == FEncodedBytes) {
            std::memcpy(Encoded, p->data, FEncodedBytes);
            ok = true;
        }
        FEncoderPackets.TakeBack(p->buf);
        av_packet_unref(p);
    }
    return ok;
}

void TBlockCodec::Encode(const std::uint8_t* Pcm, std::uint8_t* Encoded) {
    if (!EncodeBlock(Pcm, Encoded)) std::memcpy(Encoded, FSilence.data(), FEncodedBytes);
}

bool TBlockCodec::DecodeBlock(const std::uint8_t* Encoded, std::uint8_t* Pcm) {
    AVPacket* p = FDecoderPacket.get();
    // The decoder lets go of the packet once it has used the block; should it hold on, the
    // packet takes another buffer.
    if (!p->buf || !av_buffer_is_writable(p->buf)) {
        av_buffer_unref(&p->buf);
        p->buf = FDecoderPackets.Lend();
        if (!p->buf) return false;
        p->data = p->buf->data;
    }
    std::memcpy(p->data, Encoded, FEncodedBytes);
    const int sent = avcodec_send_packet(FDecoder.get(), p);

    AVFrame* f = FDecoderFrame.get();
    const unsigned channels = FPcm.Channels;
    bool ok = false;
    while (avcodec_receive_frame(FDecoder.get(), f) == 0) {
        const auto format = AVSampleFormat(f->format);
        if (!ok && f->ch_layout.nb_channels == int(channels) &&
            (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P)) {
            const std::size_t n = std::min(FSamples, std::size_t(f->nb_samples));
            if (format == AV_SAMPLE_FMT_S16P) {
                for (unsigned ch = 0; ch < channels; ++ch) {
                    auto* plane = reinterpret_cast<const std::int16_t*>(f->extended_data[ch]);
                    for (std::size_t i = 0; i < n; ++i) std::memcpy(Pcm + 2 * (i * channels + ch), &plane[i], 2);
                }
            } else {
                std::memcpy(Pcm, f->data[0], n * channels * 2);
            }
            // A short frame ends in silence.
            std::memset(Pcm + n * channels * 2, 0, (FSamples - n) * channels * 2);
            ok = true;
        }
        FDecoderFrames.TakeBack(f->buf[0]);
        av_frame_unref(f);
    }
    return sent >= 0 && ok;
}

void TBlockCodec::Decode(const std::uint8_t* Encoded, std::uint8_t* Pcm) {
    // A damaged block (a step index or predictor out of range) decodes as silence.
    if (!DecodeBlock(Encoded, Pcm)) std::memset(Pcm, 0, PcmBlockBytes());
}

// A-law and mu-law map each sample on its own, and their block is one sample frame: a
// libavcodec round trip per frame would cost far more than the conversion. The codec runs
// libavcodec once at open over every 16-bit value and every code, and looks up the tables.
class TCompandingCodec final : public IAcmCodec {
public:
    MMRESULT Open(const TCompressedFormat& F);

    TPcmFormat Pcm() const override { return FPcm; }
    std::size_t PcmBlockBytes() const override { return FPcm.Channels * 2; }
    std::size_t EncodedBlockBytes() const override { return FPcm.Channels; }
    void Encode(const std::uint8_t* Pcm, std::uint8_t* Encoded) override {
        for (unsigned ch = 0; ch < FPcm.Channels; ++ch) Encoded[ch] = FEncodeTable[ReadLE16(Pcm + 2 * ch)];
    }
    void Decode(const std::uint8_t* Encoded, std::uint8_t* Pcm) override {
        for (unsigned ch = 0; ch < FPcm.Channels; ++ch) WriteLE16(Pcm + 2 * ch, FDecodeTable[Encoded[ch]]);
    }

private:
    TPcmFormat FPcm;
    std::vector<std::uint8_t> FEncodeTable;         // by the sample's 16 bits
    std::array<std::uint16_t, 256> FDecodeTable{};  // by the code
};

MMRESULT TCompandingCodec::Open(const TCompressedFormat& F) {
    FPcm = TPcmFormat{F.Rate, F.Channels, 16};
    // The tables do not depend on the rate or channels: build them on a mono stream.
    TCompressedFormat mono = F;
    mono.Channels = 1;
    mono.BlockAlign = 1;
    const AVCodecID id = CodecId(F.Tag);
    TContextPtr encoder, decoder;
    if (MMRESULT r = OpenContext(avcodec_find_encoder(id), mono, encoder)) return r;
    if (MMRESULT r = OpenContext(avcodec_find_decoder(id), mono, decoder)) return r;
    TFramePtr frame(av_frame_alloc());
    TPacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return MMSYSERR_NOMEM;

    constexpr int values = 65536;
    frame->nb_samples = values;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = int(F.Rate);
    if (encoder->sample_fmt != AV_SAMPLE_FMT_S16) return MMSYSERR_NODRIVER;
    if (int r = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout); r < 0) return FromAv(r);
    if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return FromAv(r);
    auto* samples = reinterpret_cast<std::uint16_t*>(frame->data[0]);
    for (int v = 0; v < values; ++v) samples[v] = std::uint16_t(v);
    if (int r = avcodec_send_frame(encoder.get(), frame.get()); r < 0) return FromAv(r);
    if (int r = avcodec_receive_packet(encoder.get(), packet.get()); r < 0) return FromAv(r);
    if (packet->size != values) return MMSYSERR_ERROR;
    FEncodeTable.assign(packet->data, packet->data + values);
    av_packet_unref(packet.get());

    if (int r = av_new_packet(packet.get(), 256); r < 0) return FromAv(r);
    for (int code = 0; code < 256; ++code) packet->data[code] = std::uint8_t(code);
    if (int r = avcodec_send_packet(decoder.get(), packet.get()); r < 0) return FromAv(r);
    av_frame_unref(frame.get());
    if (int r = avcodec_receive_frame(decoder.get(), frame.get()); r < 0) return FromAv(r);
    if (frame->nb_samples != 256 || frame->format != AV_SAMPLE_FMT_S16) return MMSYSERR_ERROR;
    std::memcpy(FDecodeTable.data(), frame->data[0], 256 * 2);
    return MMSYSERR_NOERROR;
}

template <class TCodec>
MMRESULT OpenAs(const TCompressedFormat& F, std::unique_ptr<IAcmCodec>& Out) {
    auto codec = std::make_unique<TCodec>();
    if (MMRESULT r = codec->Open(F)) return r;
    Out = std::move(codec);
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT AcmOpenCodec(const void* Wfx, std::size_t Size, std::unique_ptr<IAcmCodec>& Out) {
    TCompressedFormat f;
    if (!CheckCompressedFormat(Wfx, Size, f)) return WAVERR_BADFORMAT;
    QuietLibrary();
    try {
        if (f.Tag == WAVE_FORMAT_ALAW || f.Tag == WAVE_FORMAT_MULAW) return OpenAs<TCompandingCodec>(f, Out);
        return OpenAs<TBlockCodec>(f, Out);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
}
