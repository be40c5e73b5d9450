// Tolvane: records from the default input, draws every block, plays it straight back.
#include <cstddef>
#include <cstdint>

#include "AcmCodec.h"
#include "FormatChooserDialog.h"
#include "Forms.h"
#include "QtApplication.h"
#include "WaveCodecs.h"
#include "WaveMain.h"
#include "WaveServices.h"

extern const std::uint8_t MainIcon[];
extern const std::size_t MainIconSize;

int main() {
    // The platform has no name of its own for the program: Qt, the message boxes and the
    // sound services' log lines are told this one's, before the first window exists.
    InitializeQt("tolvane");
    Application->SetTitle(AppTitle);
    SetWaveLogPrefix("tolvane: ");
    // The wave mapper records and plays compressed formats through these codecs.
    SetWaveCodecs(AcmOpenCodec);
    Application->Initialize();
    SetApplicationIcon(MainIcon, MainIconSize);
    InstallFormatChooserDialog();
    Application->CreateForm(Form1);
    Application->Run();
    // Freeing the window frees both components, which close what is still open.
    Application->DestroyComponents();
    return 0;
}
