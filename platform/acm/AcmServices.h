// Audio compression: format tags with their drivers, the largest-format-size query and
// the format chooser dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Messages.h"  // HWND
#include "MmTypes.h"

using HACMDRIVER = std::uintptr_t;

constexpr WORD WAVE_FORMAT_UNKNOWN = 0x0000;
constexpr WORD WAVE_FORMAT_ADPCM = 0x0002;
constexpr WORD WAVE_FORMAT_ALAW = 0x0006;
constexpr WORD WAVE_FORMAT_MULAW = 0x0007;
constexpr WORD WAVE_FORMAT_IMA_ADPCM = 0x0011;
constexpr WORD WAVE_FORMAT_GSM610 = 0x0031;

constexpr DWORD ACM_FORMATTAGDETAILSF_INDEX = 0;
constexpr DWORD ACM_FORMATTAGDETAILSF_FORMATTAG = 1;
constexpr DWORD ACM_FORMATTAGDETAILSF_LARGESTSIZE = 2;

constexpr MMRESULT ACMERR_BASE = 512;
constexpr MMRESULT ACMERR_NOTPOSSIBLE = ACMERR_BASE + 0;
constexpr MMRESULT ACMERR_BUSY = ACMERR_BASE + 1;
constexpr MMRESULT ACMERR_UNPREPARED = ACMERR_BASE + 2;
constexpr MMRESULT ACMERR_CANCELED = ACMERR_BASE + 3;

constexpr DWORD ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT = 0x00000040;

// fdwSupport of a format tag that converts to and from PCM.
constexpr DWORD ACMDRIVERDETAILS_SUPPORTF_CODEC = 0x00000001;

constexpr std::size_t ACMFORMATTAGDETAILS_FORMATTAG_CHARS = 48;
constexpr std::size_t ACMFORMATDETAILS_FORMAT_CHARS = 128;

// cbStruct is sizeof(ACMFORMATTAGDETAILSA).
struct ACMFORMATTAGDETAILSA {
    DWORD cbStruct = 0;
    DWORD dwFormatTagIndex = 0;
    DWORD dwFormatTag = 0;
    DWORD cbFormatSize = 0;  // largest WAVEFORMATEX of the tag (or of all), extra bytes included
    DWORD fdwSupport = 0;
    DWORD cStandardFormats = 0;
    char szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS] = {};
};

// cbStruct is sizeof(ACMFORMATCHOOSEA). pwfx is a buffer of cbwfx bytes; with
// ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT the dialog opens on the format it holds.
struct ACMFORMATCHOOSEA {
    DWORD cbStruct = 0;
    DWORD fdwStyle = 0;
    HWND hwndOwner = 0;
    void* pwfx = nullptr;
    DWORD cbwfx = 0;
    const char* pszTitle = nullptr;
    char szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS] = {};
    char szFormat[ACMFORMATDETAILS_FORMAT_CHARS] = {};
    char* pszName = nullptr;
    DWORD cchName = 0;
    DWORD fdwEnum = 0;
    void* pwfxEnum = nullptr;
    std::uintptr_t hInstance = 0;
    const char* pszTemplateName = nullptr;
    std::intptr_t lCustData = 0;
    void* pfnHook = nullptr;
};

// ACM_FORMATTAGDETAILSF_LARGESTSIZE: the largest format size over all tags when
// dwFormatTag is WAVE_FORMAT_UNKNOWN, else of that tag; ACM_FORMATTAGDETAILSF_FORMATTAG:
// the details of dwFormatTag; ACM_FORMATTAGDETAILSF_INDEX: of the tag at dwFormatTagIndex.
MMRESULT acmFormatTagDetailsA(HACMDRIVER had, ACMFORMATTAGDETAILSA* paftd, DWORD fdwDetails);
// Tests: the next Times calls of acmFormatTagDetailsA answer Code instead.
void AcmFailFormatTagDetails(MMRESULT Code, int Times = 1);

// Shows the modal "Sound Selection" dialog. 0 with the chosen format in pwfx (cbwfx left
// as given), ACMERR_CANCELED, or an error code.
MMRESULT acmFormatChooseA(ACMFORMATCHOOSEA* pafmtc);

// acmFormatChooseA hands the structure to the installed chooser: the dialog layer installs
// the "Sound Selection" dialog (InstallFormatChooserDialog); with none installed the call
// answers MMSYSERR_NOTSUPPORTED. Returns the previous chooser.
using TFormatChooser = std::function<MMRESULT(ACMFORMATCHOOSEA&)>;
TFormatChooser SetFormatChooser(TFormatChooser Chooser);
