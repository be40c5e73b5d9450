// The "Sound Selection" dialog behind acmFormatChooseA: a list of format tags, a list of
// the chosen tag's formats, OK and Cancel.
#pragma once

// Makes acmFormatChooseA show the dialog (modal, over hwndOwner's window when given).
void InstallFormatChooserDialog();
