// The application object, message boxes and the form resources embedded in the program.
#pragma once

#include <span>
#include <string>

#include "Classes.h"
#include "Filer.h"
#include "Messages.h"

// An exception that ends an operation silently: the default handler shows nothing.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

class EResNotFound : public Exception {
    using Exception::Exception;
};

enum class TMessageBoxKind { Information, Error };

// Where message boxes go. The default writes them to standard error; the toolkit layer
// shows a modal box; tests capture them. Returns the previous presenter.
using TMessageBoxPresenter = std::function<void(TMessageBoxKind, const std::string& Caption, const std::string& Text)>;
TMessageBoxPresenter SetMessageBoxPresenter(TMessageBoxPresenter Presenter);

// A plain message box with the application's title as caption.
void ShowMessage(const std::string& Msg);

class TApplication : public TComponent {
    VCL_CLASS(TApplication, TComponent)
public:
    explicit TApplication(TComponent* AOwner);

    // A toolkit's event loop, installed by the toolkit layer when it starts: Run hands the
    // loop to it, Terminate asks it to return, and ProcessMessages / HandleMessage let it
    // handle its own events too (Wait: block until something happened). Without one the
    // application runs on the message queue alone.
    struct TEventLoop {
        std::function<void()> Run;
        std::function<void()> Quit;
        std::function<void(bool Wait)> ProcessEvents;
    };
    void SetEventLoop(TEventLoop Loop) { FEventLoop = std::move(Loop); }

    void Initialize() {}
    // Dispatches every queued message, including those posted meanwhile (and, with a
    // toolkit running, its pending events first).
    void ProcessMessages();
    // Waits for a message and dispatches it; with a toolkit running, waits for and handles
    // its events, which include the queue's messages.
    void HandleMessage();
    // Dispatches one queued message if there is one.
    bool ProcessMessage();
    // Waits up to TimeoutMs for a message, without taking it.
    bool WaitForMessage(int TimeoutMs) { return MessageQueue::Wait(TimeoutMs); }

    // The default handler: called inside a catch block, shows the exception in flight.
    void HandleException(TObject* Sender);
    void ShowException(const std::exception& E);
    TEvent<TObject*, const std::exception&> OnException;

    // Creates a component owned by the application and loads it from the form resource
    // named after its class in capitals ("TFORM1"). The first becomes the main form.
    template <class T>
    void CreateForm(T*& Reference) {
        T* instance = new T(this);
        Reference = instance;
        try {
            LoadFromResource(instance);
        } catch (...) {
            Reference = nullptr;
            delete instance;
            throw;
        }
        if (!FMainForm) FMainForm = instance;
    }
    TComponent* MainForm() const { return FMainForm; }

    // Runs the message loop until Terminate; a toolkit's loop also shows the main form.
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // The caption of message boxes. The program gives its own at start-up; until then it
    // is the running executable's name.
    std::string Title() const { return FTitle; }
    void SetTitle(const std::string& Value) { FTitle = Value; }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void DispatchQueued(MessageQueue::TQueuedMessage& Msg);
    static void LoadFromResource(TComponent* Instance);

    TComponent* FMainForm = nullptr;
    bool FTerminated = false;
    TEventLoop FEventLoop;
    std::string FTitle;
};

// The one application object; it lives for the whole process.
extern TApplication* const Application;

// Form resources: binary form streams compiled into the program, found by name.
void RegisterFormResource(const std::string& Name, std::span<const std::uint8_t> Data);
std::span<const std::uint8_t> FindFormResource(const std::string& Name);  // empty when absent
