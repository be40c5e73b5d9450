// Tolvane: records from the default input, draws every block, plays it straight back.
#include "Forms.h"
#include "FormatChooserDialog.h"
#include "WaveMain.h"

int main() {
    Application->Initialize();
    InstallFormatChooserDialog();
    Application->CreateForm(Form1);
    Application->Run();
    // Freeing the window frees both components, which close what is still open.
    Application->DestroyComponents();
    return 0;
}
