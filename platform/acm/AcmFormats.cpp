// The format tags with drivers, their standard formats and descriptions, the format checks,
// and the ACM calls that answer from them: acmFormatTagDetailsA and acmFormatChooseA.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "AcmCodec.h"
#include "AcmFormatRules.h"

namespace acm {

namespace {

// Builds WAVEFORMATEX blocks byte by byte for each supported tag, checks compressed blocks before
// a codec opens on them, and answers the tag details and format chooser calls. The block builders
// and the checker take samples per block from the same rule functions, so a change to those rules
// reaches both. The tag list and the standard formats feed a details table that is computed once,
// on first use, and acmFormatTagDetailsA answers from it. The installed chooser is the other
// shared state: it is read and replaced under a mutex but runs outside it.
constexpr unsigned CompressedRates[] = {8000, 11025, 22050, 44100};
constexpr unsigned PcmRates[] = {8000, 11025, 22050, 44100, 48000};
constexpr std::size_t HeaderBytes = 18;  // WAVEFORMATEX up to and including cbSize

// Writes each field little-endian at its fixed offset and stores ExtraBytes as cbSize. The extra
// bytes themselves stay zero, so a caller that asks for some must fill them from offset 18 on.
std::vector<std::uint8_t> MakeFormat(WORD Tag, unsigned Channels, unsigned Rate, unsigned AvgBytes, unsigned BlockAlign,
                                     unsigned Bits, unsigned ExtraBytes) {
    std::vector<std::uint8_t> b(HeaderBytes + ExtraBytes, 0);
    WriteLE16(b.data(), Tag);
    WriteLE16(b.data() + 2, WORD(Channels));
    WriteLE32(b.data() + 4, Rate);
    WriteLE32(b.data() + 8, AvgBytes);
    WriteLE16(b.data() + 12, WORD(BlockAlign));
    WriteLE16(b.data() + 14, WORD(Bits));
    WriteLE16(b.data() + 16, WORD(ExtraBytes));
    return b;
}

std::vector<std::uint8_t> MakeImaFormat(unsigned Rate, unsigned Channels) {
    // Order matters: the block size gives the samples per block, and the two together give the
    // average byte rate in the header.
    unsigned align = AdpcmBlockAlign(Rate, Channels);
    unsigned spb = ImaSamplesPerBlock(align, Channels);
    auto b = MakeFormat(WAVE_FORMAT_IMA_ADPCM, Channels, Rate, BlockBytesPerSec(Rate, align, spb), align, 4, 2);
    WriteLE16(b.data() + 18, WORD(spb));
    return b;
}

std::vector<std::uint8_t> MakeMsAdpcmFormat(unsigned Rate, unsigned Channels) {
    unsigned align = AdpcmBlockAlign(Rate, Channels);
    unsigned spb = MsSamplesPerBlock(align, Channels);
    auto b =
        MakeFormat(WAVE_FORMAT_ADPCM, Channels, Rate, BlockBytesPerSec(Rate, align, spb), align, 4, MsAdpcmExtraBytes);
    WriteLE16(b.data() + 18, WORD(spb));
    WriteLE16(b.data() + 20, MsAdpcmCoefficientCount);
    for (int i = 0; i < MsAdpcmCoefficientCount; ++i) {
        // Pairs start at 22, after the sample count and the pair count, and take four bytes each:
        // pair 1 lies at 26 and 28. The WORD cast keeps the bit pattern of a negative coefficient,
        // which CheckCompressedFormat turns back with std::int16_t.
        WriteLE16(b.data() + 22 + 4 * i, WORD(MsAdpcmCoefficients[i][0]));
        WriteLE16(b.data() + 24 + 4 * i, WORD(MsAdpcmCoefficients[i][1]));
    }
    return b;
}

// GSM 6.10 in WAV files: 65-byte blocks of two 160-sample frames, wBitsPerSample 0.
std::vector<std::uint8_t> MakeGsmFormat(unsigned Rate) {
    auto b = MakeFormat(WAVE_FORMAT_GSM610, 1, Rate, BlockBytesPerSec(Rate, GsmBlockAlign, GsmSamplesPerBlock),
                        GsmBlockAlign, 0, 2);
    WriteLE16(b.data() + 18, GsmSamplesPerBlock);
    return b;
}

// nAvgBytesPerSec of a block format as any writer may have put it: rounded or truncated.
bool AvgBytesFit(unsigned AvgBytes, unsigned Rate, unsigned BlockAlign, unsigned SamplesPerBlock) {
    // Compares by multiplying, so no fraction is lost, and in 64 bits, because the products can
    // pass 32. For GSM at 11025 Hz the exact rate is 11025 * 65 / 320 = 2239.45: 2239 gives -145
    // and 2240 gives 175, both within 320, while 2238 gives -465 and is refused. When the division
    // is exact, as 1625 at 8000 Hz, only that value passes.
    std::int64_t diff = std::int64_t(AvgBytes) * SamplesPerBlock - std::int64_t(Rate) * BlockAlign;
    return diff > -std::int64_t(SamplesPerBlock) && diff < std::int64_t(SamplesPerBlock);
}

// The ADPCM blocks a codec opens on: 256 to 2048 bytes a channel, a power of two.
bool AdpcmBlockAlignFits(unsigned BlockAlign, unsigned Channels) {
    // The limits scale with the channels: mono takes 256, 512, 1024 or 2048, stereo 512 to 4096,
    // so a 256-byte stereo block is refused.
    for (unsigned perChannel = 256; perChannel <= 2048; perChannel *= 2)
        if (BlockAlign == perChannel * Channels) return true;
    return false;
}

}  // namespace

// Out is written only on success; a refused block leaves it untouched. Out.Extra points into the
// caller's block rather than to a copy, so that memory must outlive any use of it. Bytes beyond
// the header and cbSize are ignored.
bool CheckCompressedFormat(const void* Wfx, std::size_t Size, TCompressedFormat& Out) {
    auto* p = static_cast<const std::uint8_t*>(Wfx);
    if (!p || Size < HeaderBytes) return false;
    const WORD tag = ReadLE16(p);
    const unsigned channels = ReadLE16(p + 2);
    const unsigned rate = ReadLE32(p + 4);
    const unsigned avgBytes = ReadLE32(p + 8);
    const unsigned blockAlign = ReadLE16(p + 12);
    const unsigned bits = ReadLE16(p + 14);
    const unsigned cbSize = ReadLE16(p + 16);
    // Must come before any read through extra: together with the exact cbSize tests below it keeps
    // those reads inside Size.
    if (HeaderBytes + cbSize > Size) return false;
    const std::uint8_t* extra = p + HeaderBytes;

    if (rate < MinRate || rate > MaxRate) return false;
    if (channels < 1 || channels > 2) return false;

    unsigned spb = 0;
    switch (tag) {
        case WAVE_FORMAT_ALAW:
        case WAVE_FORMAT_MULAW:
            // One byte per sample, so these fields must match exactly: 8000 Hz stereo needs a
            // block of 2 and 16000 bytes per second.
            if (bits != 8 || blockAlign != channels || avgBytes != rate * channels || cbSize != 0) return false;
            // A value of 1 also skips the AvgBytesFit test below, since the exact rate has already
            // been compared.
            spb = 1;
            break;
        case WAVE_FORMAT_IMA_ADPCM:
            // cbSize is tested before the sample count is read from extra; the same order holds in
            // the ADPCM and GSM cases.
            if (bits != 4 || cbSize != 2 || !AdpcmBlockAlignFits(blockAlign, channels)) return false;
            spb = ImaSamplesPerBlock(blockAlign, channels);
            if (ReadLE16(extra) != spb) return false;
            break;
        case WAVE_FORMAT_ADPCM:
            if (bits != 4 || cbSize != MsAdpcmExtraBytes || !AdpcmBlockAlignFits(blockAlign, channels)) return false;
            spb = MsSamplesPerBlock(blockAlign, channels);
            if (ReadLE16(extra) != spb || ReadLE16(extra + 2) != MsAdpcmCoefficientCount) return false;
            // The decoder predicts with the standard pairs; a file with others would decode wrong.
            for (int i = 0; i < MsAdpcmCoefficientCount; ++i)
                if (std::int16_t(ReadLE16(extra + 4 + 4 * i)) != MsAdpcmCoefficients[i][0] ||
                    std::int16_t(ReadLE16(extra + 6 + 4 * i)) != MsAdpcmCoefficients[i][1])
                    return false;
            break;
        case WAVE_FORMAT_GSM610:
            if (channels != 1 || bits != 0 || blockAlign != GsmBlockAlign || cbSize != 2 ||
                ReadLE16(extra) != GsmSamplesPerBlock)
                return false;
            spb = GsmSamplesPerBlock;
            break;
        default:
            return false;  // PCM has no codec; other tags no driver
    }
    if (spb > 1 && !AvgBytesFit(avgBytes, rate, blockAlign, spb)) return false;

    Out = TCompressedFormat();
    Out.Tag = tag;
    Out.Channels = channels;
    Out.Rate = rate;
    Out.BlockAlign = blockAlign;
    Out.SamplesPerBlock = spb;
    // Null when cbSize is 0, as p + 18 may then be the end of the caller's block.
    Out.Extra = cbSize ? extra : nullptr;
    Out.ExtraSize = cbSize;
    return true;
}

}  // namespace acm

using namespace acm;

const std::vector<TAcmFormatTag>& AcmFormatTags() {
    // The order here is the order of dwFormatTagIndex, and TagDetails keeps pointers to these
    // names, so the list must stay unchanged once built.
    static const std::vector<TAcmFormatTag> tags = {
        {WAVE_FORMAT_PCM, "PCM"},           {WAVE_FORMAT_ADPCM, "ADPCM"},         {WAVE_FORMAT_ALAW, "CCITT A-Law"},
        {WAVE_FORMAT_MULAW, "CCITT u-Law"}, {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM"}, {WAVE_FORMAT_GSM610, "GSM 6.10"},
    };
    return tags;
}

// An unknown tag gives an empty list. PCM yields 20 formats (5 rates, 2 sample sizes, 2 channel
// counts), GSM 4 and the other tags 8 each.
std::vector<std::vector<std::uint8_t>> AcmStandardFormats(WORD Tag) {
    std::vector<std::vector<std::uint8_t>> formats;
    switch (Tag) {
        case WAVE_FORMAT_PCM:
            for (unsigned rate : PcmRates)
                for (unsigned bits : {8u, 16u})
                    for (unsigned channels : {1u, 2u}) {
                        // Bytes per sample frame: 16-bit stereo gives 2 * 16 / 8 = 4, hence 176400
                        // bytes per second at 44100 Hz.
                        unsigned align = channels * bits / 8;
                        formats.push_back(MakeFormat(WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0));
                    }
            break;
        case WAVE_FORMAT_ALAW:
        case WAVE_FORMAT_MULAW:
            for (unsigned rate : CompressedRates)
                for (unsigned channels : {1u, 2u})
                    formats.push_back(MakeFormat(Tag, channels, rate, rate * channels, channels, 8, 0));
            break;
        case WAVE_FORMAT_IMA_ADPCM:
            for (unsigned rate : CompressedRates)
                for (unsigned channels : {1u, 2u}) formats.push_back(MakeImaFormat(rate, channels));
            break;
        case WAVE_FORMAT_ADPCM:
            for (unsigned rate : CompressedRates)
                for (unsigned channels : {1u, 2u}) formats.push_back(MakeMsAdpcmFormat(rate, channels));
            break;
        case WAVE_FORMAT_GSM610:
            for (unsigned rate : CompressedRates) formats.push_back(MakeGsmFormat(rate));
            break;
        default:
            break;
    }
    return formats;
}

std::string AcmFormatDescription(const std::vector<std::uint8_t>& Wfx) {
    // 16 bytes are enough, because cbSize is not read; a shorter block gives an empty text.
    if (Wfx.size() < 16) return {};
    const unsigned channels = ReadLE16(Wfx.data() + 2);
    const unsigned rate = ReadLE32(Wfx.data() + 4);
    const unsigned avgBytes = ReadLE32(Wfx.data() + 8);
    const unsigned bits = ReadLE16(Wfx.data() + 14);
    // The widest field values make 56 characters, so n stays below the buffer size and the
    // remaining-space subtraction cannot wrap.
    char text[96];
    // The remainder is padded to three digits: 11025 reads "11.025" and 8000 reads "8.000".
    int n = std::snprintf(text, sizeof text, "%u.%03u kHz, ", rate / 1000, rate % 1000);
    if (bits) n += std::snprintf(text + n, sizeof text - n, "%u Bit, ", bits);  // GSM 6.10 has none
    if (channels == 1)
        n += std::snprintf(text + n, sizeof text - n, "Mono, ");
    else if (channels == 2)
        n += std::snprintf(text + n, sizeof text - n, "Stereo, ");
    else
        n += std::snprintf(text + n, sizeof text - n, "%u Channels, ", channels);
    // Kilobytes of 1000 bytes, to the nearest: 8 kHz 16-bit mono reads "16 KB/s".
    unsigned kb = std::max(1u, unsigned((std::uint64_t(avgBytes) + 500) / 1000));
    // The floor of 1 keeps rates under 500 bytes per second from reading 0; GSM at 8 kHz, 1625
    // bytes per second, reads "2 KB/s".
    std::snprintf(text + n, sizeof text - n, "%u KB/s", kb);
    return text;
}

namespace {

// Name is borrowed from the static list in AcmFormatTags, which lasts as long as the program.
// LargestSize counts the header and the extra bytes.
struct TTagDetails {
    WORD Tag;
    const std::string* Name;
    DWORD StandardFormats;
    DWORD LargestSize;
};

const std::vector<TTagDetails>& TagDetails() {
    // The initialiser runs once, even with several threads calling, and the formats it builds are
    // dropped after being counted and measured. GSM ends up with 4 formats and a largest size of
    // 20.
    static const std::vector<TTagDetails> details = [] {
        std::vector<TTagDetails> d;
        for (const auto& t : AcmFormatTags()) {
            auto formats = AcmStandardFormats(t.Tag);
            std::size_t largest = 0;
            for (const auto& f : formats) largest = std::max(largest, f.size());
            d.push_back({t.Tag, &t.Name, DWORD(formats.size()), DWORD(largest)});
        }
        return d;
    }();
    return details;
}

// Index must be below the table's size; the caller checks that. cbStruct is left as given.
void Fill(ACMFORMATTAGDETAILSA& D, std::size_t Index) {
    const TTagDetails& t = TagDetails()[Index];
    D.dwFormatTagIndex = DWORD(Index);
    D.dwFormatTag = t.Tag;
    D.cbFormatSize = t.LargestSize;
    D.fdwSupport = t.Tag == WAVE_FORMAT_PCM ? 0 : ACMDRIVERDETAILS_SUPPORTF_CODEC;
    D.cStandardFormats = t.StandardFormats;
    std::memset(D.szFormatTag, 0, sizeof D.szFormatTag);
    // Copies at most 47 characters, so the zeroed last byte always ends the string.
    std::memcpy(D.szFormatTag, t.Name->c_str(), std::min(t.Name->size(), sizeof D.szFormatTag - 1));
}

std::mutex ChooserLock;
// Does not lock by itself: callers hold ChooserLock while they use the reference.
TFormatChooser& InstalledChooser() {
    static TFormatChooser chooser;
    return chooser;
}

}  // namespace

namespace {
std::atomic<int> FailuresLeft{0};
std::atomic<MMRESULT> FailureCode{MMSYSERR_NOERROR};
}  // namespace

void AcmFailFormatTagDetails(MMRESULT Code, int Times) {
    // The code is stored before the count, so a call that sees the new count also finds its code.
    FailureCode = Code;
    FailuresLeft = Times;
}

MMRESULT acmFormatTagDetailsA(HACMDRIVER had, ACMFORMATTAGDETAILSA* paftd, DWORD fdwDetails) {
    // The first test stops ordinary calls from driving the counter down; the second claims one
    // failure, so with one left and two threads here only one fails. This precedes the argument
    // checks, so an invalid call uses up a failure too.
    if (FailuresLeft > 0 && FailuresLeft-- > 0) return FailureCode;
    if (had != 0) return MMSYSERR_INVALHANDLE;  // only the built-in drivers, reached with no handle
    if (!paftd || paftd->cbStruct != sizeof(ACMFORMATTAGDETAILSA)) return MMSYSERR_INVALPARAM;
    const auto& tags = TagDetails();
    // A tag not found gives tags.size(), which the range check below turns into
    // ACMERR_NOTPOSSIBLE.
    auto byTag = [&](DWORD Tag) {
        return std::size_t(std::find_if(tags.begin(), tags.end(), [&](const TTagDetails& t) { return t.Tag == Tag; }) -
                           tags.begin());
    };
    std::size_t index = tags.size();
    switch (fdwDetails) {
        case ACM_FORMATTAGDETAILSF_INDEX:
            index = paftd->dwFormatTagIndex;
            break;
        case ACM_FORMATTAGDETAILSF_FORMATTAG:
            index = byTag(paftd->dwFormatTag);
            break;
        case ACM_FORMATTAGDETAILSF_LARGESTSIZE:
            if (paftd->dwFormatTag == WAVE_FORMAT_UNKNOWN)
                index = std::size_t(std::max_element(tags.begin(), tags.end(),
                                                     [](const TTagDetails& a, const TTagDetails& b) {
                                                         // With equal sizes max_element keeps the first, so
                                                         // the earlier tag in the list is reported.
                                                         return a.LargestSize < b.LargestSize;
                                                     }) -
                                    tags.begin());
            else
                index = byTag(paftd->dwFormatTag);
            break;
        default:
            return MMSYSERR_INVALFLAG;
    }
    // Covers both an index out of range from the caller and a tag with no match.
    if (index >= tags.size()) return ACMERR_NOTPOSSIBLE;
    Fill(*paftd, index);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatChooseA(ACMFORMATCHOOSEA* pafmtc) {
    if (!pafmtc || pafmtc->cbStruct != sizeof(ACMFORMATCHOOSEA) || !pafmtc->pwfx || pafmtc->cbwfx < 18)
        return MMSYSERR_INVALPARAM;
    TFormatChooser chooser;
    {
        std::lock_guard lock(ChooserLock);
        // Takes a copy, so the callable stays alive for the whole dialog even if another one is
        // installed meanwhile.
        chooser = InstalledChooser();
    }
    // Called without the lock: the dialog runs a modal loop that may install or call again.
    if (!chooser) return MMSYSERR_NOTSUPPORTED;
    return chooser(*pafmtc);
}

// An empty Chooser uninstalls the current one. The previous chooser is handed back, so a caller
// can restore it later.
TFormatChooser SetFormatChooser(TFormatChooser Chooser) {
    std::lock_guard lock(ChooserLock);
    std::swap(InstalledChooser(), Chooser);
    return Chooser;
}
