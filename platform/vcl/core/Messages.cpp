/*
 * Keeps one process-wide table of window handles and one queue of posted messages, both inside the
 * single object State() returns. Posting checks the handle, appends to the queue and then wakes
 * whoever waits; the receiving side removes entries with Take or, filtered by window and number,
 * with PeekMessage. SendMessage bypasses the queue and calls the target directly. Releasing a
 * handle leaves its queued messages where they are, so whoever takes one has to look the handle up
 * again.
 */
#include "Messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

struct TWindowEntry {
    IMessageTarget* Target;
    HWND Parent;
};

// Both tables are touched by posting threads, so they share one lock; it is never held
// while a message is dispatched.
struct TState {
    std::mutex Lock;
    std::condition_variable Posted;
    std::unordered_map<HWND, TWindowEntry> Windows;
    // Counting starts at 1 because 0 stands for "no window", both as a parent and as a failed
    // allocation.
    HWND NextHandle = 1;
    std::deque<MessageQueue::TQueuedMessage> Queue;
    std::function<void()> Wakeup;
};

TState& State() {
    static TState s;
    return s;
}

}  // namespace

HWND AllocateWindowHandle(IMessageTarget* Target, HWND Parent) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    // Checked under the same lock as the insertion, so the parent cannot be released between the
    // two.
    if (Parent != 0 && !s.Windows.count(Parent)) return 0;
    HWND h = s.NextHandle++;
    s.Windows.emplace(h, TWindowEntry{Target, Parent});
    return h;
}

void ReleaseWindowHandle(HWND Wnd) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    s.Windows.erase(Wnd);
}

bool IsWindow(HWND Wnd) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    return s.Windows.count(Wnd) != 0;
}

HWND GetParent(HWND Wnd) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    auto it = s.Windows.find(Wnd);
    return it == s.Windows.end() ? 0 : it->second.Parent;
}

IMessageTarget* FindMessageTarget(HWND Wnd) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    auto it = s.Windows.find(Wnd);
    return it == s.Windows.end() ? nullptr : it->second.Target;
}

bool PostMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    TState& s = State();
    std::function<void()> wake;
    {
        std::lock_guard lock(s.Lock);
        if (!s.Windows.count(Wnd)) return false;
        s.Queue.push_back({Wnd, TMessage{Msg, WParam, LParam, 0}});
        // The function is copied under the lock but called after it is released: it may then use
        // the queue itself without deadlocking, and a concurrent SetWakeup cannot replace it
        // during the call.
        wake = s.Wakeup;
    }
    s.Posted.notify_one();
    if (wake) wake();
    return true;
}

LRESULT SendMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    IMessageTarget* target = FindMessageTarget(Wnd);
    if (!target) return 0;
    TMessage m{Msg, WParam, LParam, 0};
    target->WndProc(m);
    return m.Result;
}

bool PeekMessage(TMessage& Out, HWND Wnd, UINT MsgMin, UINT MsgMax) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    for (auto it = s.Queue.begin(); it != s.Queue.end(); ++it) {
        if (it->Wnd == Wnd && it->Message.Msg >= MsgMin && it->Message.Msg <= MsgMax) {
            Out = it->Message;
            // Erasing invalidates the iterator, so the loop has to end here.
            s.Queue.erase(it);
            return true;
        }
    }
    return false;
}

namespace MessageQueue {

bool Take(TQueuedMessage& Out) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    if (s.Queue.empty()) return false;
    Out = s.Queue.front();
    s.Queue.pop_front();
    return true;
}

bool Wait(int TimeoutMs) {
    TState& s = State();
    std::unique_lock lock(s.Lock);
    // Testing the queue rather than the signal covers spurious wake-ups and messages posted before
    // the wait began; with a timeout of 0 this is a plain poll.
    auto ready = [&] { return !s.Queue.empty(); };
    if (TimeoutMs < 0) {
        s.Posted.wait(lock, ready);
        return true;
    }
    return s.Posted.wait_for(lock, std::chrono::milliseconds(TimeoutMs), ready);
}

bool Empty() {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    return s.Queue.empty();
}

void SetWakeup(std::function<void()> Wakeup) {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    s.Wakeup = std::move(Wakeup);
}

void Clear() {
    TState& s = State();
    std::lock_guard lock(s.Lock);
    s.Queue.clear();
}

}  // namespace MessageQueue
