#include "WavFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "AcmCodec.h"

namespace {

// The tail of the sub-format GUID of WAVE_FORMAT_EXTENSIBLE; its first two bytes are the tag.
constexpr std::uint8_t ExtensibleGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::size_t ExtensibleExtraBytes = 22;  // valid bits, channel mask, sub-format GUID

std::string Quoted(const std::uint8_t* Id) {
    std::string s = "\"";
    for (int i = 0; i < 4; ++i) {
        char c = char(Id[i]);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s + "\"";
}

std::string TagName(WORD Tag) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", unsigned(Tag));
    for (const auto& t : AcmFormatTags())
        if (t.Tag == Tag) return std::string(hex) + " (" + t.Name + ")";
    return hex;
}

std::string Describe(const TWaveFormat& F) {
    return std::to_string(F.Channels) + " channel(s), " + std::to_string(F.SamplesPerSec) + " Hz, " +
           std::to_string(F.BitsPerSample) + " bits, block align " + std::to_string(F.BlockAlign);
}

// A PCM block as the devices open it, or false with the reason.
bool CheckPcm(const TWaveFormat& F, std::vector<std::uint8_t>& Block, std::string& Error) {
    TWaveFormat fixed = F;
    fixed.FormatTag = WAVE_FORMAT_PCM;  // also for an extensible block of PCM
    // nAvgBytesPerSec follows from the rest; a writer's slip there changes nothing heard.
    fixed.AvgBytesPerSec = F.SamplesPerSec * F.BlockAlign;
    if (!IsValidPcmFormat(fixed)) {
        Error = "unsupported PCM format: " + Describe(F);
        return false;
    }
    Block = MakePcmFormat(F.SamplesPerSec, F.Channels, F.BitsPerSample);
    return true;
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
    if (f.FormatTag == WAVE_FORMAT_PCM)
        return CheckPcm(f, Out.Format, Error) && ReadWaveFormat(Out.Format.data(), Out.Format.size(), Out.Fields);
    if (f.FormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (f.cbSize < ExtensibleExtraBytes) {
            Error = "the extensible format block has " + std::to_string(f.cbSize) + " extra bytes, 22 are needed";
            return false;
        }
        const std::uint8_t* guid = f.Extra.data() + 6;
        const WORD sub = ReadLE16(guid);
        const unsigned validBits = ReadLE16(f.Extra.data());
        if (std::memcmp(guid + 2, ExtensibleGuidTail, sizeof ExtensibleGuidTail) != 0 || sub != WAVE_FORMAT_PCM) {
            Error = "unsupported extensible format (sub-format " + TagName(sub) + ")";
            return false;
        }
        // Fewer valid bits than the container are the high bits of each sample: heard right.
        if (validBits == 0 || validBits > f.BitsPerSample) {
            Error = "the extensible format has " + std::to_string(validBits) + " valid bits in samples of " +
                    std::to_string(f.BitsPerSample);
            return false;
        }
        return CheckPcm(f, Out.Format, Error) && ReadWaveFormat(Out.Format.data(), Out.Format.size(), Out.Fields);
    }
    block.resize(18 + f.cbSize);  // bytes of the chunk beyond the block are not the format's
    // The codec layer's own check: the block opens a codec, or it is refused.
    std::unique_ptr<IAcmCodec> codec;
    if (AcmOpenCodec(block.data(), block.size(), codec) != MMSYSERR_NOERROR || !codec) {
        Error = "unsupported format: tag " + TagName(f.FormatTag) + ", " + Describe(f);
        return false;
    }
    Out.Format = std::move(block);
    Out.Fields = f;
    return true;
}

}  // namespace

bool ParseWav(const std::uint8_t* Data, std::size_t Size, TWavInfo& Out, std::string& Error) {
    Out = TWavInfo();
    if (!Data || Size < 12 || std::memcmp(Data, "RIFF", 4) != 0) {
        Error = "not a WAV file (no RIFF header)";
        return false;
    }
    if (std::memcmp(Data + 8, "WAVE", 4) != 0) {
        Error = "not a WAV file (a RIFF file of type " + Quoted(Data + 8) + ")";
        return false;
    }
    const std::uint64_t riffEnd = std::uint64_t(ReadLE32(Data + 4)) + 8;
    if (riffEnd > Size) {
        Error = "truncated: the RIFF header says " + std::to_string(riffEnd) + " bytes, the file has " +
                std::to_string(Size);
        return false;
    }
    const std::size_t end = std::size_t(riffEnd);  // bytes past the RIFF chunk are not the file's
    bool haveFormat = false, haveData = false;
    std::size_t dataOffset = 0, dataSize = 0;
    for (std::size_t at = 12; at < end;) {
        if (end - at < 8) {
            Error = "truncated: " + std::to_string(end - at) + " stray bytes at byte " + std::to_string(at) +
                    " where a chunk header belongs";
            return false;
        }
        const std::uint8_t* id = Data + at;
        const std::uint64_t size = ReadLE32(Data + at + 4);
        const std::size_t body = at + 8;
        if (size > end - body) {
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
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (haveData) {
                Error = "two data chunks";
                return false;
            }
            haveData = true;
            dataOffset = body;
            dataSize = std::size_t(size);
        } else if (std::memcmp(id, "fact", 4) == 0 && size >= 4) {
            Out.HasFact = true;
            Out.FactSamples = ReadLE32(Data + body);
        }
        // Chunks are padded to an even size; a last pad byte may be missing.
        at = body + std::size_t(size);
        if ((size & 1) && at < end) ++at;
    }
    if (!haveFormat) {
        Error = "no format chunk";
        return false;
    }
    if (!haveData) {
        Error = "no data chunk";
        return false;
    }
    Out.DataOffset = dataOffset;
    Out.DataSize = dataSize - dataSize % Out.Fields.BlockAlign;
    return true;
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
