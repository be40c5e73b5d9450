// Tolvane: records from the default input, draws every block, plays it straight back.
#include <cstddef>
#include <cstdint>

#include "Forms.h"
#include "FormatChooserDialog.h"
#include "QtApplication.h"
#include "WaveMain.h"

extern const std::uint8_t MainIcon[];
extern const std::size_t MainIconSize;

int main() {
    Application->Initialize();
    SetApplicationIcon(MainIcon, MainIconSize);
    InstallFormatChooserDialog();
    Application->CreateForm(Form1);
    Application->Run();
    // Freeing the window frees both components, which close what is still open.
    Application->DestroyComponents();
    return 0;
}
