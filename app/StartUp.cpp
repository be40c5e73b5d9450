/*
 * Writes the line to standard error before touching Qt, so the reason is out even if the box
 * cannot open.
 */
#include "StartUp.h"

#include <cstdio>

#include "Forms.h"
#include "QtApplication.h"
#include "WaveMain.h"

void ReportStartUpError(const std::string& Reason, bool Display) {
    std::fprintf(stderr, "tolvane: %s\n", Reason.c_str());
    if (!Display) return;
    InitializeQt("tolvane");
    Application->SetTitle(AppTitle);
    QtMessageBoxPresenter(TMessageBoxKind::Error, AppTitle, Reason);
}
