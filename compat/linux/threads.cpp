// Threads of CreateThread and events. Each thread runs under a frame of this
// layer, so that FreeLibraryAndExitThread can leave the caller's code behind
// (as ExitThread does, without unwinding it) before it gives the caller's
// module back.
#include <pthread.h>
#include <setjmp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "layer_internal.h"

using qz_win32::fail;
using qz_win32::kernel_object;

namespace {

// Held through a shared_ptr by both the running thread and its handle object, so it lasts until
// the later of the two lets go. start and parameter are set before the thread exists; done and
// exit_code are written under lock.
struct thread_state {
    LPTHREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    DWORD exit_code = 0;
};

// The thread keeps no pointer back to this object, only to the state, so closing the handle does
// not disturb a running thread.
struct thread_object final : kernel_object {
    thread_object() noexcept : kernel_object(kind::thread) {}
    std::shared_ptr<thread_state> state;
};

// A thread's end and an event share one form: a flag to wait for.
struct signal_state {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    // When false, a successful wait clears signalled again.
    bool manual_reset = true;
};

struct event_object final : kernel_object {
    event_object() noexcept : kernel_object(kind::event) {}
    std::shared_ptr<signal_state> state;
};

// Lives in run_thread's frame and carries the module and exit code across the jump. module stays
// null when the start routine simply returns.
struct exit_point {
    jmp_buf jump;
    HMODULE module = nullptr;
    DWORD code = 0;
};

// Non-null only while a start routine runs under run_thread on this thread; that is how
// FreeLibraryAndExitThread knows there is a frame to jump to.
thread_local exit_point* current_exit = nullptr;

void* run_thread(void* context)
{
    std::shared_ptr<thread_state> state;
    {
        auto* const owned = static_cast<std::shared_ptr<thread_state>*>(context);
        // Once pthread_create has succeeded the heap-allocated pointer belongs to this thread;
        // CreateThread deletes it only on failure.
        state = std::move(*owned);
        delete owned;
    }
    exit_point exit;
    current_exit = &exit;
    DWORD code = 0;
    // The direct call of setjmp yields 0 and runs the start routine. If that calls
    // FreeLibraryAndExitThread(m, 7), setjmp returns again with 1, and code becomes 7 with
    // exit.module equal to m.
    if (setjmp(exit.jump) == 0) code = state->start(state->parameter);
    else code = exit.code;
    current_exit = nullptr;
    // Comes after the jump, when none of the module's code is left on this stack, and before done
    // is set, so a waiter that sees the thread ended also finds this reference given back.
    if (exit.module) ::FreeLibrary(exit.module);
    {
        // Setting done under the lock keeps a waiter from missing the wake-up between testing done
        // and going to sleep.
        const std::lock_guard<std::mutex> guard(state->lock);
        state->done = true;
        state->exit_code = code;
    }
    state->ended.notify_all();
    return nullptr;
}

// Returns a shared copy, so the state survives a close of the handle during use; null if the
// handle is no event.
std::shared_ptr<signal_state> event_state(HANDLE handle)
{
    auto* const object = static_cast<event_object*>(qz_win32::find_object(handle, kernel_object::kind::event));
    return object ? object->state : nullptr;
}

BOOL set_event(HANDLE handle, bool signalled)
{
    const std::shared_ptr<signal_state> state = event_state(handle);
    if (!state) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    {
        const std::lock_guard<std::mutex> guard(state->lock);
        state->signalled = signalled;
    }
    // Wakes every waiter, but with auto-reset the first to retake the lock clears the flag and the
    // others go on waiting.
    if (signalled) state->changed.notify_all();
    return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, size_t stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD flags, LPDWORD thread_id)
{
    if (!start || flags != 0) return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    try {
        auto state = std::make_shared<thread_state>();
        state->start = start;
        state->parameter = parameter;
        auto* const object = new thread_object();
        object->state = state;
        // Registered before the thread starts, so a failure here leaves no running thread to undo.
        HANDLE const handle = qz_win32::register_object(object);
        if (!handle) return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // Nobody joins these threads: waiting goes through thread_state, and a detached thread
        // frees its own resources.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (stack_size) pthread_attr_setstacksize(&attributes, stack_size);
        auto* const context = new std::shared_ptr<thread_state>(std::move(state));
        pthread_t thread;
        const int started = pthread_create(&thread, &attributes, run_thread, context);
        pthread_attr_destroy(&attributes);
        if (started != 0) {
            // No thread took over the context, so it is still owned here.
            delete context;
            qz_win32::close_object(handle);
            return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        }
        if (thread_id) *thread_id = 0;  // not known before the thread runs; nothing here needs it
        return handle;
    } catch (...) {
        return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name)
{
    if (name) return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);  // no named objects here
    try {
        auto* const object = new event_object();
        object->state = std::make_shared<signal_state>();
        // No lock is needed yet, since no other thread can know the handle before it is
        // registered.
        object->state->manual_reset = manual_reset != FALSE;
        object->state->signalled = initial_state != FALSE;
        HANDLE const handle = qz_win32::register_object(object);
        return handle ? handle : fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    } catch (...) {
        return fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

BOOL WINAPI SetEvent(HANDLE event) { return set_event(event, true); }

BOOL WINAPI ResetEvent(HANDLE event) { return set_event(event, false); }

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // The state is held: the handle may be closed while this waits.
    std::shared_ptr<thread_state> thread;
    if (auto* const object = static_cast<thread_object*>(qz_win32::find_object(handle, kernel_object::kind::thread)))
        thread = object->state;
    std::shared_ptr<signal_state> event = thread ? nullptr : event_state(handle);
    if (!thread && !event) return fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
    std::mutex& lock = thread ? thread->lock : event->lock;
    std::condition_variable& changed = thread ? thread->ended : event->changed;
    // Evaluated with the lock held, and again after each wake-up, so spurious ones do no harm.
    const auto signalled = [&] { return thread ? thread->done : event->signalled; };
    std::unique_lock<std::mutex> guard(lock);
    bool reached = true;
    // INFINITE is 0xFFFFFFFF, which as a plain count would end after about 49.7 days. A timeout of
    // 0 just tests the flag.
    if (milliseconds == INFINITE) changed.wait(guard, signalled);
    else reached = changed.wait_for(guard, std::chrono::milliseconds(milliseconds), signalled);
    if (!reached) return WAIT_TIMEOUT;
    // Still under the lock that saw the flag set, so two waiters cannot both take one signal. A
    // thread's done is never cleared, so later waits on it succeed at once.
    if (event && !event->manual_reset) event->signalled = false;  // an auto-reset event lets one waiter through
    return WAIT_OBJECT_0;
}

void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD exit_code)
{
    if (exit_point* const exit = current_exit) {
        exit->module = module;
        exit->code = exit_code;
        // Lands in run_thread, which frees the module and publishes the code; both must be stored
        // before this.
        longjmp(exit->jump, 1);
    }
    // Not a thread of CreateThread: its start routine lies elsewhere anyway.
    ::FreeLibrary(module);
    pthread_exit(nullptr);
}

}  // extern "C"
