// Starting Qt under the application object.
//
// InitializeQt creates the QApplication (unless the program made one) and connects the
// class library to it: a message posted to the queue from any thread wakes Qt's event
// loop, which then dispatches the queued messages on the GUI thread, inside modal loops
// too; Application->Run shows the main form and runs Qt's loop until Terminate; message
// boxes become modal Qt boxes. The first control made calls it, so a program's main()
// needs nothing beyond Application->Initialize(), CreateForm and Run; a program or test
// that wants the QApplication earlier calls it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Forms.h"
#include "Messages.h"

class QWidget;

// ProgramName is what Qt is told the program is called (its argv[0]); empty: the running
// executable's name. Only the call that starts Qt uses it, so a program that names itself
// calls this before its first control.
void InitializeQt(const std::string& ProgramName = {});
// The program's icon, from the bytes of an image file (PNG); false when they are not one.
bool SetApplicationIcon(const std::uint8_t* Data, std::size_t Size);
bool QtInitialized();

// The presenter InitializeQt installs: an application-modal Qt message box.
void QtMessageBoxPresenter(TMessageBoxKind Kind, const std::string& Caption, const std::string& Text);

// Calls F; an exception leaving it goes to Application->HandleException, and nothing
// leaves this function. Every place where Qt calls into the class library uses it.
void CallSafely(TObject* Sender, const std::function<void()>& F) noexcept;

// The widget of a window handle: the control's own, or for a window without a widget
// (a component's hidden window) the nearest parent's; nullptr when there is none.
QWidget* WidgetOfWindow(HWND Wnd);
