// Window handles and the message queue.
//
// Handles are small integers from a registry, never reused within a process. Any thread
// may post a message; the GUI thread takes messages off the queue and dispatches each to
// its window. A message whose window is gone by then is dropped.
#pragma once

#include <cstdint>
#include <functional>

using HWND = std::uint32_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_USER = 0x0400;

// What a window handle stands for: the object its messages are dispatched to (a windowed
// control). The registry keeps the pointer only; it never owns or frees a target.
class IMessageTarget {
public:
    virtual void WndProc(TMessage& Message) = 0;

protected:
    ~IMessageTarget() = default;
};

// Registers a window for Target (its messages go to Target->WndProc); Parent is 0 or a
// live window. Returns the new handle, or 0 when the parent does not exist.
HWND AllocateWindowHandle(IMessageTarget* Target, HWND Parent);
// Unregisters the window; queued messages for it are dropped when they come up.
void ReleaseWindowHandle(HWND Wnd);
bool IsWindow(HWND Wnd);
HWND GetParent(HWND Wnd);
// The target behind a live handle, or nullptr. GUI thread only.
IMessageTarget* FindMessageTarget(HWND Wnd);

// Queues a message for Wnd; false when Wnd is not a live window. Thread-safe, never
// waits for the GUI thread.
bool PostMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
// Dispatches a message to Wnd at once, on the calling (GUI) thread.
LRESULT SendMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// Takes the oldest queued message for Wnd whose number is within [MsgMin, MsgMax] off the
// queue (other messages keep their order). GUI thread. False when there is none.
bool PeekMessage(TMessage& Out, HWND Wnd, UINT MsgMin, UINT MsgMax);

namespace MessageQueue {
struct TQueuedMessage {
    HWND Wnd;
    TMessage Message;
};
// Takes the oldest message, if any. GUI thread only.
bool Take(TQueuedMessage& Out);
// Waits up to TimeoutMs (negative: for ever) until a message is queued.
bool Wait(int TimeoutMs);
bool Empty();
// Called from PostMessage, on the posting thread, after each message is queued: a
// toolkit's event loop installs a function that wakes it. Empty to remove.
void SetWakeup(std::function<void()> Wakeup);
// Drops every queued message (between tests).
void Clear();
}  // namespace MessageQueue
