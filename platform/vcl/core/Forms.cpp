/*
 * Runs the application's message loop, shows its messages and loads forms from data registered
 * under their class names. Queued messages go to the window control they name, and an exception on
 * the way ends in HandleException, which shows it unless a handler is set. Each loop step uses the
 * hooks of an external event loop where they are set, and the built-in queue otherwise. Message
 * boxes go through one replaceable presenter guarded by a lock.
 */
#include "Forms.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Controls.h"

namespace {

std::mutex PresenterLock;
// Callers must hold PresenterLock while they touch the returned reference. Until a presenter is
// set, messages go to stderr.
TMessageBoxPresenter& Presenter() {
    static TMessageBoxPresenter p = [](TMessageBoxKind Kind, const std::string& Caption, const std::string& Text) {
        std::fprintf(stderr, "%s: %s%s\n", Caption.c_str(), Kind == TMessageBoxKind::Error ? "error: " : "",
                     Text.c_str());
    };
    return p;
}

void Present(TMessageBoxKind Kind, const std::string& Text) {
    TMessageBoxPresenter p;
    {
        std::lock_guard lock(PresenterLock);
        // Copied under the lock and called outside it, so a presenter may itself show a message or
        // replace the presenter without deadlock.
        p = Presenter();
    }
    if (p) p(Kind, Application->Title(), Text);
}

// A local static is built on first use, so forms can be registered during static initialization in
// whatever order that runs.
std::map<std::string, std::span<const std::uint8_t>>& Resources() {
    static std::map<std::string, std::span<const std::uint8_t>> r;
    return r;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TMessageBoxPresenter SetMessageBoxPresenter(TMessageBoxPresenter P) {
    std::lock_guard lock(PresenterLock);
    TMessageBoxPresenter old = std::move(Presenter());
    Presenter() = std::move(P);
    return old;
}

void ShowMessage(const std::string& Msg) {
    Present(TMessageBoxKind::Information, Msg);
}

VCL_DEFINE_CLASS(TApplication, (void)b)

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner), FTitle(program_invocation_short_name) {}

TApplication* const Application = new TApplication(nullptr);

void TApplication::DispatchQueued(MessageQueue::TQueuedMessage& Msg) {
    TWinControl* target = FindControl(Msg.Wnd);
    if (!target) return;  // its window is gone: dropped
    try {
        target->WndProc(Msg.Message);
    } catch (...) {
        HandleException(target);
    }
}

// True means that a message was taken, even if its window was gone and it was dropped.
bool TApplication::ProcessMessage() {
    MessageQueue::TQueuedMessage m;
    if (!MessageQueue::Take(m)) return false;
    DispatchQueued(m);
    return true;
}

void TApplication::ProcessMessages() {
    if (FEventLoop.ProcessEvents) FEventLoop.ProcessEvents(false);
    while (ProcessMessage()) {
    }
}

void TApplication::HandleMessage() {
    if (FEventLoop.ProcessEvents) {
        FEventLoop.ProcessEvents(true);
        return;
    }
    MessageQueue::Wait(-1);
    ProcessMessage();
}

// Must be called from within a catch block, as it works on the exception in flight. Rethrowing it
// lets the handlers sort it by type; EAbort ends silently.
void TApplication::HandleException(TObject*) {
    auto current = std::current_exception();
    if (!current) return;
    try {
        std::rethrow_exception(current);
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        if (OnException)
            OnException(this, e);
        else
            ShowException(e);
    } catch (...) {
        ShowException(Exception("Unknown exception"));
    }
}

void TApplication::ShowException(const std::exception& E) {
    std::string text = E.what();
    // A message that ends in a letter or digit gets a full stop; one ending in '.', '!'
    // or '?' stays as it is.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    Present(TMessageBoxKind::Error, text);
}

void TApplication::Run() {
    if (FEventLoop.Run) return FEventLoop.Run();
    while (!FTerminated) HandleMessage();
}

void TApplication::Terminate() {
    FTerminated = true;
    // The flag stops the built-in loop; an external one does not look at it and has to be told.
    if (FEventLoop.Quit) FEventLoop.Quit();
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
    // Clears the pointer so that it does not outlive the main form.
    if (Operation == TOperation::opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

void TApplication::LoadFromResource(TComponent* Instance) {
    std::string name = Upper(Instance->ClassName());
    auto data = FindFormResource(name);
    // An unregistered name and a registration with no bytes both arrive as an empty span and are
    // treated alike.
    if (data.empty()) throw EResNotFound("Resource " + name + " not found");
    try {
        ReadComponentFromBytes(Instance, data);
    } catch (const EFilerError& e) {
        // The form is compiled into the program: a damaged one is a broken build, which no
        // handler can mend and no window can be shown without. One line says where it is
        // damaged (the stream's bytes it quotes are kept to that line), and the program ends.
        std::string what = e.what();
        for (char& c : what)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        std::fprintf(stderr, "%s: the form %s compiled into the program is damaged: %s\n",
                     program_invocation_short_name, name.c_str(), what.c_str());
        std::exit(1);
    }
}

void RegisterFormResource(const std::string& Name, std::span<const std::uint8_t> Data) {
    // Keeps a view, not a copy, so the bytes must stay alive as long as the form may be loaded.
    // Registering a name again, in whatever letter case, replaces the earlier data.
    Resources()[Upper(Name)] = Data;
}

std::span<const std::uint8_t> FindFormResource(const std::string& Name) {
    auto it = Resources().find(Upper(Name));
    return it == Resources().end() ? std::span<const std::uint8_t>() : it->second;
}
