#include "WavFile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "AcmCodec.h"

namespace {

// The tail of the sub-format GUID of WAVE_FORMAT_EXTENSIBLE; its first two bytes are the tag.
constexpr std::uint8_t ExtensibleGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::size_t ExtensibleExtraBytes = 22;  // valid bits, channel mask, sub-format GUID

// A data chunk size from here up that runs past the end of the file is a writer's
// placeholder for "until the stream ends" (sox writes 0x7FFFF000, arecord 0x80000000, ffmpeg
// 0xFFFFFFFF), not a size: such a file is whole, not cut short.
constexpr std::uint64_t StreamedSizes = 0x7FFFF000;
constexpr std::uint32_t Rf64Size = 0xFFFFFFFF;  // a 32-bit size that stands for the ds64 chunk's

std::uint64_t ReadLE64(const std::uint8_t* p) {
    return std::uint64_t(ReadLE32(p)) | (std::uint64_t(ReadLE32(p + 4)) << 32);
}

std::string Quoted(const std::uint8_t* Id) {
    std::string s = "\"";
    for (int i = 0; i < 4; ++i) {
        char c = char(Id[i]);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s + "\"";
}

std::string Hex(WORD Tag) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", unsigned(Tag));
    return hex;
}

std::string TagName(WORD Tag) {
    for (const auto& t : AcmFormatTags())
        if (t.Tag == Tag) return Hex(Tag) + " (" + t.Name + ")";
    return Hex(Tag);
}

std::string Describe(const TWaveFormat& F) {
    return std::to_string(F.Channels) + " channel(s), " + std::to_string(F.SamplesPerSec) + " Hz, " +
           std::to_string(F.BitsPerSample) + " bits, block align " + std::to_string(F.BlockAlign);
}

// A PCM block as the devices open it, or false with the reason.
bool CheckPcm(const TWaveFormat& F, TWavInfo& Out, std::string& Error) {
    TWaveFormat fixed = F;
    fixed.FormatTag = WAVE_FORMAT_PCM;  // also for an extensible block of PCM
    // nAvgBytesPerSec follows from the rest; a writer's slip there changes nothing heard.
    fixed.AvgBytesPerSec = F.SamplesPerSec * F.BlockAlign;
    if (!IsValidPcmFormat(fixed)) {
        Error = "unsupported PCM format: " + Describe(F);
        return false;
    }
    Out.Format = MakePcmFormat(F.SamplesPerSec, F.Channels, F.BitsPerSample);
    Out.FileBlockAlign = F.BlockAlign;
    return ReadWaveFormat(Out.Format.data(), Out.Format.size(), Out.Fields);
}

// Floating point, converted to 32-bit PCM on the way to the device: 32 bits keep a float's
// 24-bit mantissa whole, so the level and the noise floor are what the file holds (beyond
// full scale, which no PCM device takes, it is clipped).
bool CheckFloat(const TWaveFormat& F, TWavInfo& Out, std::string& Error) {
    const bool sized = (F.BitsPerSample == 32 || F.BitsPerSample == 64) &&
                       F.BlockAlign == std::uint32_t(F.Channels) * F.BitsPerSample / 8;
    TWaveFormat device = F;
    device.FormatTag = WAVE_FORMAT_PCM;
    device.BitsPerSample = 32;
    device.BlockAlign = WORD(F.Channels * 4);
    device.AvgBytesPerSec = F.SamplesPerSec * device.BlockAlign;
    if (!sized || !IsValidPcmFormat(device)) {
        Error = "unsupported floating-point format: " + Describe(F);
        return false;
    }
    Out.Format = MakePcmFormat(F.SamplesPerSec, F.Channels, 32);
    Out.Samples = F.BitsPerSample == 32 ? TWavSamples::Float32 : TWavSamples::Float64;
    Out.FileBlockAlign = F.BlockAlign;
    return ReadWaveFormat(Out.Format.data(), Out.Format.size(), Out.Fields);
}

// Why the codec layer refuses a block of a tag it has a driver for, in the terms of its
// formats (platform/acm's rules, restated here only to say which field is at fault); the
// codec layer's own check decides.
std::string CodecRefusal(const TWaveFormat& F) {
    std::string name;
    for (const auto& t : AcmFormatTags())
        if (t.Tag == F.FormatTag) name = t.Name + " (tag " + Hex(F.FormatTag) + ")";
    if (name.empty() || F.FormatTag == WAVE_FORMAT_PCM) return "unsupported format: tag " + TagName(F.FormatTag);
    const std::string head = "unsupported format: " + name;
    const bool g711 = F.FormatTag == WAVE_FORMAT_ALAW || F.FormatTag == WAVE_FORMAT_MULAW;
    const bool gsm = F.FormatTag == WAVE_FORMAT_GSM610;
    const bool ima = F.FormatTag == WAVE_FORMAT_IMA_ADPCM;
    const unsigned channels = F.Channels, align = F.BlockAlign;
    if (gsm && channels != 1) return head + " of " + std::to_string(channels) + " channels: it is decoded in mono";
    if (channels > 2) return head + " of " + std::to_string(channels) + " channels: it is decoded in mono and stereo";
    if (F.SamplesPerSec < 8000 || F.SamplesPerSec > 48000)
        return head + " at " + std::to_string(F.SamplesPerSec) + " Hz: it is decoded at 8000 to 48000 Hz";
    const unsigned bits = g711 ? 8 : gsm ? 0 : 4;
    if (F.BitsPerSample != bits)
        return head + " of " + std::to_string(F.BitsPerSample) + " bits a sample: its samples are " +
               std::to_string(bits);
    if (g711) {
        if (align != channels)
            return head + " in blocks of " + std::to_string(align) + " bytes: its blocks are a byte a channel";
    } else if (gsm) {
        if (align != 65) return head + " in blocks of " + std::to_string(align) + " bytes: its blocks are 65";
    } else {
        bool fits = false;
        for (unsigned perChannel = 256; perChannel <= 2048; perChannel *= 2) fits |= align == perChannel * channels;
        if (!fits)
            return head + " in blocks of " + std::to_string(align) +
                   " bytes: it is decoded in blocks of 256 to 2048 bytes a channel, a power of two";
    }
    if (!g711) {
        const unsigned extra = ima || gsm ? 2 : 32;
        if (F.cbSize != extra)
            return head + " with " + std::to_string(F.cbSize) + " extra format bytes: it carries " +
                   std::to_string(extra);
        const unsigned spb = ReadLE16(F.Extra.data());
        const unsigned holds = gsm   ? 320
                               : ima ? (align - 4 * channels) * 2 / channels + 1
                                     : (align - 7 * channels) * 2 / channels + 2;
        if (spb != holds)
            return head + " of " + std::to_string(spb) + " samples a block: its blocks of " + std::to_string(align) +
                   " bytes hold " + std::to_string(holds);
        if (F.FormatTag == WAVE_FORMAT_ADPCM)
            return head + " with predictor coefficients of its own: the seven standard pairs are decoded";
    }
    return head + ", " + Describe(F);
}

bool CheckFormat(const std::uint8_t* Body, std::size_t Size, TWavInfo& Out, std::string& Error) {
    if (Size < 16) {
        Error = "the format chunk has " + std::to_string(Size) + " bytes, 16 at least are needed";
        return false;
    }
    std::vector<std::uint8_t> block(Body, Body + Size);
    // A compressed format without cbSize (a 16-byte chunk) has no extra bytes.
    if (Size == 16 && ReadLE16(Body) != WAVE_FORMAT_PCM) block.resize(18, 0);
    TWaveFormat f;
    if (!ReadWaveFormat(block.data(), block.size(), f)) {
        // A 17-byte chunk ends inside cbSize itself.
        if (block.size() < 18)
            Error = "the format chunk has " + std::to_string(block.size()) + " bytes, cut inside its extra size";
        else
            Error = "the format block says it has " + std::to_string(ReadLE16(block.data() + 16)) +
                    " extra bytes, its chunk holds " + std::to_string(block.size() - 18);
        return false;
    }
    if (f.Channels == 0) {
        Error = "the format has no channels";
        return false;
    }
    if (f.FormatTag == WAVE_FORMAT_PCM) return CheckPcm(f, Out, Error);
    if (f.FormatTag == WAVE_FORMAT_IEEE_FLOAT) return CheckFloat(f, Out, Error);
    if (f.FormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (f.cbSize < ExtensibleExtraBytes) {
            Error = "the extensible format block has " + std::to_string(f.cbSize) + " extra bytes, 22 are needed";
            return false;
        }
        const std::uint8_t* guid = f.Extra.data() + 6;
        const WORD sub = ReadLE16(guid);
        const unsigned validBits = ReadLE16(f.Extra.data());
        if (std::memcmp(guid + 2, ExtensibleGuidTail, sizeof ExtensibleGuidTail) != 0 ||
            (sub != WAVE_FORMAT_PCM && sub != WAVE_FORMAT_IEEE_FLOAT)) {
            Error = "unsupported extensible format (sub-format " + TagName(sub) + ")";
            return false;
        }
        // Fewer valid bits than the container are the high bits of each sample: heard right.
        if (validBits == 0 || validBits > f.BitsPerSample) {
            Error = "the extensible format has " + std::to_string(validBits) + " valid bits in samples of " +
                    std::to_string(f.BitsPerSample);
            return false;
        }
        return sub == WAVE_FORMAT_PCM ? CheckPcm(f, Out, Error) : CheckFloat(f, Out, Error);
    }
    const WORD tag = f.FormatTag;
    block.resize(18 + f.cbSize);  // bytes of the chunk beyond the block are not the format's
    // nAvgBytesPerSec only hints at buffering: writers round it each their own way, and
    // ffmpeg writes a fixed 16000 for every ADPCM file. What plays follows from the other
    // fields, as decoders take it: the samples a block holds (wSamplesPerBlock; a byte a
    // channel for A-law and mu-law) at nSamplesPerSec. Their extra bytes carry nothing.
    if (tag == WAVE_FORMAT_ALAW || tag == WAVE_FORMAT_MULAW) {
        block.resize(18);
        WriteLE16(block.data() + 16, 0);
        WriteLE32(block.data() + 8, f.SamplesPerSec * f.BlockAlign);
    } else if (f.cbSize >= 2 && ReadLE16(f.Extra.data()) > 0) {
        const std::uint64_t spb = ReadLE16(f.Extra.data());
        const std::uint64_t avg = (std::uint64_t(f.SamplesPerSec) * f.BlockAlign + spb / 2) / spb;
        WriteLE32(block.data() + 8, std::uint32_t(std::min<std::uint64_t>(avg, 0xFFFFFFFFu)));
    }
    // The codec layer's own check: the block opens a codec, or it is refused.
    std::unique_ptr<IAcmCodec> codec;
    TWaveFormat opened;
    if (AcmOpenCodec(block.data(), block.size(), codec) != MMSYSERR_NOERROR || !codec ||
        !ReadWaveFormat(block.data(), block.size(), opened)) {
        Error = CodecRefusal(f);
        return false;
    }
    Out.Format = std::move(block);
    Out.Fields = opened;
    Out.FileBlockAlign = opened.BlockAlign;
    return true;
}

std::string Seconds(double S) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", S);
    return text;
}

}  // namespace

std::string WavCutShortNote(const TWavInfo& Info, std::uint64_t Present) {
    // Seconds of the file's own bytes: its blocks at the rate the device plays them.
    const double perSecond = double(Info.Fields.AvgBytesPerSec) * Info.FileBlockAlign / Info.Fields.BlockAlign;
    return "cut short: it holds " + Seconds(double(Present) / perSecond) + " of the " +
           Seconds(double(Info.DeclaredSize) / perSecond) + " its data chunk says; that much plays";
}

bool ParseWav(const std::uint8_t* Data, std::size_t Size, TWavInfo& Out, std::string& Error, bool* MoreWouldHelp) {
    Out = TWavInfo();
    bool more = false;  // the bytes end before the audio begins
    struct TSay {
        bool& More;
        bool* Out;
        ~TSay() {
            if (Out) *Out = More;
        }
    } say{more, MoreWouldHelp};
    if (!Data || Size == 0) {
        more = true;
        Error = "not a WAV file (it is empty)";
        return false;
    }
    more = Size < 12;
    const bool rf64 = Size >= 12 && (std::memcmp(Data, "RF64", 4) == 0 || std::memcmp(Data, "BW64", 4) == 0);
    if (Size < 12 || (std::memcmp(Data, "RIFF", 4) != 0 && !rf64)) {
        Error = "not a WAV file (no RIFF header)";
        return false;
    }
    if (std::memcmp(Data + 8, "WAVE", 4) != 0) {
        Error = "not a WAV file (a RIFF file of type " + Quoted(Data + 8) + ")";
        return false;
    }
    std::uint64_t riffSize = ReadLE32(Data + 4);
    std::uint64_t rf64Data = 0;  // the data chunk's size in the ds64 chunk
    std::size_t at = 12;
    if (rf64) {
        // RF64: the 32-bit sizes that do not fit stand for the ds64 chunk's,
        // which comes first.
        if (Size < 20 || std::memcmp(Data + 12, "ds64", 4) != 0) {
            more = Size < 20;
            Error = "an RF64 file without its ds64 chunk";
            return false;
        }
        const std::uint64_t size = ReadLE32(Data + 16);
        if (size < 28 || size > Size - 20) {
            more = size >= 28;
            Error = "the ds64 chunk of " + std::to_string(size) + " bytes has " +
                    std::to_string(std::min<std::uint64_t>(size, Size - 20)) + " of the 28 it needs";
            return false;
        }
        if (riffSize == Rf64Size) riffSize = ReadLE64(Data + 20);
        rf64Data = ReadLE64(Data + 28);
        at = 20 + std::size_t(size) + (size & 1);
    }
    // A RIFF size that runs past the end of the file (a streamed one, or a file cut short)
    // or that was never filled in (0) gives way to the end of the file; bytes past a RIFF
    // size inside the file are not the file's.
    const bool riffOpen = riffSize == 0 || riffSize > Size - 8;
    const std::size_t end = riffOpen ? Size : std::size_t(riffSize) + 8;
    bool haveFormat = false, haveData = false;
    std::size_t dataOffset = 0, dataBytes = 0;
    for (; at < end;) {
        if (end - at < 8) {
            // A file cut short after its audio keeps all of that.
            if (riffOpen && haveData) break;
            more = end == Size;
            Error = "truncated: " + std::to_string(end - at) + " stray bytes at byte " + std::to_string(at) +
                    " where a chunk header belongs";
            return false;
        }
        const std::uint8_t* id = Data + at;
        const bool isData = std::memcmp(id, "data", 4) == 0;
        const std::uint32_t field = ReadLE32(Data + at + 4);
        std::uint64_t size = field;
        // A 32-bit size that runs past the end from StreamedSizes up is a placeholder.
        bool placeholder = false, streamable = true;
        if (isData && rf64 && field == Rf64Size) {
            size = rf64Data;
            placeholder = rf64Data == 0;  // ffmpeg streaming RF64 leaves the ds64 chunk unset
            streamable = false;
        }
        const std::size_t body = at + 8;
        if (isData && !haveData && (placeholder || size > end - body)) {
            // The audio runs to the end of the file: it is the last chunk.
            if (end != Size) {
                Error = "truncated: chunk \"data\" at byte " + std::to_string(at) + " says " + std::to_string(size) +
                        " bytes, the RIFF chunk ends after " + std::to_string(end - body);
                return false;
            }
            placeholder = placeholder || (streamable && size >= StreamedSizes);
            haveData = true;
            dataOffset = body;
            dataBytes = end - body;
            Out.SizeKnown = !placeholder;
            Out.DeclaredSize = placeholder ? 0 : size;
            Out.CutShort = !placeholder;
            break;
        }
        if (size > end - body) {
            if (riffOpen && haveData) break;  // cut short after the audio
            more = end == Size;
            Error = "truncated: chunk " + Quoted(id) + " at byte " + std::to_string(at) + " says " +
                    std::to_string(size) + " bytes, " + std::to_string(end - body) + " follow";
            return false;
        }
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (haveFormat) {
                Error = "two format chunks";
                return false;
            }
            if (!CheckFormat(Data + body, std::size_t(size), Out, Error)) return false;
            haveFormat = true;
        } else if (isData) {
            if (haveData) {
                Error = "two data chunks";
                return false;
            }
            // A writer that never came back to its sizes (a recorder that was killed) leaves
            // a data chunk of 0 bytes with the audio behind the end its RIFF size gives.
            const std::size_t after = Size - body;
            if (size == 0 && after > 0 && (riffSize == 0 || end == body)) {
                Error = "the data chunk at byte " + std::to_string(at) + " says 0 bytes and " + std::to_string(after) +
                        " bytes follow it: the file's sizes were never filled in";
                return false;
            }
            haveData = true;
            dataOffset = body;
            dataBytes = std::size_t(size);
            Out.DeclaredSize = size;
        } else if (std::memcmp(id, "fact", 4) == 0 && size >= 4) {
            Out.HasFact = true;
            Out.FactSamples = ReadLE32(Data + body);
        }
        // Chunks are padded to an even size; a last pad byte may be missing.
        at = body + std::size_t(size);
        if ((size & 1) && at < end) ++at;
    }
    if (!haveFormat || !haveData) {
        more = end == Size;
        Error = haveFormat ? "no data chunk" : "no format chunk";
        return false;
    }
    Out.DataOffset = dataOffset;
    Out.DataSize = dataBytes - dataBytes % Out.FileBlockAlign;
    // Cut short where the blocks there are fewer than the size says; a last partial block
    // of a whole file is no loss (a writer's rounding).
    if (Out.CutShort && Out.DataSize + Out.FileBlockAlign > Out.DeclaredSize) Out.CutShort = false;
    return true;
}

std::size_t WavConvert(const TWavInfo& Info, const std::uint8_t* From, std::size_t Size, std::uint8_t* To) {
    if (Size == 0) return 0;
    if (Info.Samples == TWavSamples::AsIs) {
        std::memcpy(To, From, Size);
        return Size;
    }
    const std::size_t bytes = Info.Samples == TWavSamples::Float32 ? 4 : 8;
    const std::size_t samples = Size / bytes;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint8_t* p = From + i * bytes;
        double v = bytes == 4 ? double(std::bit_cast<float>(ReadLE32(p))) : std::bit_cast<double>(ReadLE64(p));
        // Full scale is 2^31, so that a level is kept exactly; beyond it, and NaN, cannot be played.
        v = std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0) * 2147483648.0;
        const std::int32_t s = v >= 2147483647.0 ? std::int32_t(2147483647) : std::int32_t(std::lround(v));
        WriteLE32(To + i * 4, std::uint32_t(s));
    }
    return samples * 4;
}

std::uint32_t WavSampleFrames(const std::vector<std::uint8_t>& Format, std::uint64_t DataBytes) {
    TWaveFormat f;
    if (!ReadWaveFormat(Format.data(), Format.size(), f) || f.BlockAlign == 0) return 0;
    std::uint64_t blocks = DataBytes / f.BlockAlign;
    std::uint64_t perBlock = 1;  // PCM, A-law, mu-law: a block is one frame
    if (f.FormatTag != WAVE_FORMAT_PCM && f.FormatTag != WAVE_FORMAT_ALAW && f.FormatTag != WAVE_FORMAT_MULAW) {
        if (f.Extra.size() < 2) return 0;
        perBlock = ReadLE16(f.Extra.data());  // wSamplesPerBlock of GSM 6.10 and both ADPCMs
    }
    std::uint64_t frames = blocks * perBlock;
    return frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(frames);
}

namespace {
std::size_t PaddedFormatSize(const std::vector<std::uint8_t>& Format) {
    return Format.size() + (Format.size() & 1);
}
bool IsPcm(const std::vector<std::uint8_t>& Format) {
    return Format.size() >= 2 && ReadLE16(Format.data()) == WAVE_FORMAT_PCM;
}
std::size_t HeaderSize(const std::vector<std::uint8_t>& Format) {
    return 12 + 8 + PaddedFormatSize(Format) + (IsPcm(Format) ? 0 : 12) + 8;
}
}  // namespace

std::vector<std::uint8_t> WavHeader(const std::vector<std::uint8_t>& Format, std::uint64_t DataBytes) {
    std::vector<std::uint8_t> h(HeaderSize(Format), 0);
    std::uint8_t* p = h.data();
    const std::uint64_t riff = h.size() - 8 + DataBytes + (DataBytes & 1);
    std::memcpy(p, "RIFF", 4);
    WriteLE32(p + 4, std::uint32_t(riff));
    std::memcpy(p + 8, "WAVE", 4);
    p += 12;
    std::memcpy(p, "fmt ", 4);
    WriteLE32(p + 4, std::uint32_t(Format.size()));
    std::memcpy(p + 8, Format.data(), Format.size());
    p += 8 + PaddedFormatSize(Format);
    if (!IsPcm(Format)) {
        std::memcpy(p, "fact", 4);
        WriteLE32(p + 4, 4);
        WriteLE32(p + 8, WavSampleFrames(Format, DataBytes));
        p += 12;
    }
    std::memcpy(p, "data", 4);
    WriteLE32(p + 4, std::uint32_t(DataBytes));
    return h;
}

std::uint64_t WavMaxDataBytes(const std::vector<std::uint8_t>& Format) {
    std::uint64_t most = 0xFFFFFFFFu - (HeaderSize(Format) - 8) - 1;
    TWaveFormat f;
    if (ReadWaveFormat(Format.data(), Format.size(), f) && f.BlockAlign > 0) most -= most % f.BlockAlign;
    return most;
}

TWavWriter::~TWavWriter() {
    if (FFile) std::fclose(FFile);
}

void TWavWriter::Fail(const std::string& What) const {
    throw std::runtime_error(FPath + ": " + What + ": " + std::strerror(errno));
}

void TWavWriter::Create(const std::string& Path, const std::vector<std::uint8_t>& Format) {
    FPath = Path;
    FFormat = Format;
    FDataBytes = 0;
    FFile = std::fopen(Path.c_str(), "wb");
    if (!FFile) Fail("cannot create");
    auto header = WavHeader(FFormat, 0);
    if (std::fwrite(header.data(), 1, header.size(), FFile) != header.size() || std::fflush(FFile) != 0)
        Fail("cannot write");
}

bool TWavWriter::Append(const void* Data, std::size_t Size) {
    if (FDataBytes + Size > WavMaxDataBytes(FFormat)) return false;
    if (Size > 0 && std::fwrite(Data, 1, Size, FFile) != Size) Fail("cannot write");
    FDataBytes += Size;
    return true;
}

void TWavWriter::Finish() {
    if (!FFile) return;
    if ((FDataBytes & 1) && std::fputc(0, FFile) == EOF) Fail("cannot write");
    auto header = WavHeader(FFormat, FDataBytes);
    if (std::fseek(FFile, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), FFile) != header.size())
        Fail("cannot write");
    std::FILE* f = FFile;
    FFile = nullptr;
    if (std::fclose(f) != 0) Fail("cannot write");
}

void TWavWriter::Abandon() {
    if (!FFile) return;
    std::fclose(FFile);
    FFile = nullptr;
    std::remove(FPath.c_str());
}
