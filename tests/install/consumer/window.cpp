// A program of the installed Qt layer: a form with a button, shown on Qt's offscreen
// platform, and the format chooser installed. Exits 0 when the form's widgets show.
#include <tolvane/FormatChooserDialog.h>
#include <tolvane/QtApplication.h>
#include <tolvane/QtForms.h>
#include <tolvane/StdCtrls.h>

#include <QWidget>
#include <cstdio>

int main() {
    InitializeQt("window_consumer");
    InstallFormatChooserDialog();
    TForm form(nullptr);
    form.SetCaption("Installed");
    auto* button = new TButton(&form);  // owned by the form
    button->SetParent(&form);
    button->SetCaption("&Start");
    form.Show();
    Application->ProcessMessages();
    bool ok = form.Widget()->isVisible() && form.Widget()->windowTitle() == "Installed" &&
              form.Widget()->isAncestorOf(button->Widget()) && button->Widget()->isVisible();
    if (!ok) std::fprintf(stderr, "the form or its button does not show\n");
    return ok ? 0 : 1;
}
