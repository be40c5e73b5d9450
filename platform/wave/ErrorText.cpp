// Plain English texts for the waveform-audio result codes.
#include <algorithm>
#include <cstring>
#include <string>

#include "WaveServices.h"

namespace {

// Returns a string literal, so the pointer stays valid and needs no freeing. A code with no case
// gives nullptr, which CopyText relies on to tell known codes from unknown ones.
const char* Text(MMRESULT Code) {
    switch (Code) {
        case MMSYSERR_NOERROR:
            return "The command completed successfully.";
        case MMSYSERR_ERROR:
            return "An unspecified error occurred in the sound device.";
        case MMSYSERR_BADDEVICEID:
            return "The device identifier is out of range.";
        case MMSYSERR_NOTENABLED:
            return "The sound driver is not enabled.";
        case MMSYSERR_ALLOCATED:
            return "The sound device is already in use by another application.";
        case MMSYSERR_INVALHANDLE:
            return "The device handle is not valid.";
        case MMSYSERR_NODRIVER:
            return "No sound device is available.";
        case MMSYSERR_NOMEM:
            return "There is not enough memory for the sound device.";
        case MMSYSERR_NOTSUPPORTED:
            return "The sound device does not support this function.";
        case MMSYSERR_BADERRNUM:
            return "The error number is not defined.";
        case MMSYSERR_INVALFLAG:
            return "An invalid flag was passed to the sound device.";
        case MMSYSERR_INVALPARAM:
            return "An invalid parameter was passed to the sound device.";
        case MMSYSERR_HANDLEBUSY:
            return "The device handle is in use by another thread.";
        case MMSYSERR_NODRIVERCB:
            return "The sound driver did not call back.";
        case WAVERR_BADFORMAT:
            return "The sound device cannot open this wave format.";
        case WAVERR_STILLPLAYING:
            return "The buffer is still queued on the sound device.";
        case WAVERR_UNPREPARED:
            return "The buffer header has not been prepared.";
        case WAVERR_SYNC:
            return "The sound device is synchronous and cannot be opened this way.";
        default:
            return nullptr;
    }
}

// Fills Buf with the text for Code, cut to fit and always terminated once the arguments pass the
// check. An unknown code still gets a readable text, but the result is MMSYSERR_BADERRNUM.
MMRESULT CopyText(MMRESULT Code, char* Buf, UINT Size) {
    if (!Buf || Size == 0) return MMSYSERR_INVALPARAM;
    const char* t = Text(Code);
    // Declared outside the if because t may point into it until the copy below is done.
    std::string generic;
    if (!t) {
        generic = "Unknown sound device error " + std::to_string(Code) + ".";
        t = generic.c_str();
    }
    // Size is at least 1 here, so Size - 1 cannot wrap and one byte is left for the terminator.
    // With Size 8, "No sound device is available." is cut to the 7 characters "No soun".
    std::size_t n = std::min<std::size_t>(std::strlen(t), Size - 1);
    std::memcpy(Buf, t, n);
    Buf[n] = '\0';
    // Asks Text again because t is no longer null for an unknown code. A shortened text still
    // counts as success.
    return Text(Code) ? MMSYSERR_NOERROR : MMSYSERR_BADERRNUM;
}

}  // namespace

MMRESULT waveInGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText) {
    return CopyText(mmrError, pszText, cchText);
}

MMRESULT waveOutGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText) {
    return CopyText(mmrError, pszText, cchText);
}
