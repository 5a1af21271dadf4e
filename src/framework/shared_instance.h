#pragma once
// A process-wide object created by the first acquisition and destroyed by the
// last release, guarded by its own spin lock.
#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "framework/win32.h"

namespace qz::framework {

template <class T>
class shared_instance {
public:
    // The instance, created when there was none; null when it cannot be created
    // (then nothing is held).
    static T* acquire() noexcept
    {
        lock();
        if (holders_.load(std::memory_order_relaxed) == 0) instance_ = new (std::nothrow) T();
        T* const instance = instance_;
        if (instance) holders_.fetch_add(1, std::memory_order_release);
        unlock();
        return instance;
    }

    // The instance if it exists, never creating it; null (nothing held) otherwise.
    // Every record takes one of these: while another holder keeps the instance,
    // the count is raised without the lock, so that concurrent writers never
    // queue on it (a count above zero is never destroyed under them, and the
    // lock's holder sees the raised count).
    static T* acquire_existing() noexcept
    {
        for (int32_t count = holders_.load(std::memory_order_acquire); count > 0;)
            if (holders_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return instance_;
        return nullptr;
    }

    static void release() noexcept
    {
        // Not the last holder: given back without the lock.
        for (int32_t count = holders_.load(std::memory_order_acquire); count > 1;)
            if (holders_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
        lock();
        if (holders_.load(std::memory_order_relaxed) > 0 && holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete instance_;
            instance_ = nullptr;
        }
        unlock();
    }

    // Tested without the lock.
    static bool exists() noexcept { return holders_.load(std::memory_order_acquire) > 0; }
    static int32_t holders() noexcept { return holders_.load(std::memory_order_acquire); }

private:
    // A holder keeps the flag for a few instructions (every log record takes and
    // gives back a reference), so a waiter first yields its time slice a bounded
    // number of times; only a longer hold (binding or tear-down, which load and
    // free the library) sends it into the 1 ms sleeps.
    static void lock() noexcept
    {
        for (int attempt = 0; spin_flag_.exchange(1, std::memory_order_acquire) == 1; ++attempt) {
            if (attempt < yields_before_sleeping) std::this_thread::yield();
            else ::Sleep(1);
        }
    }
    static constexpr int yields_before_sleeping = 64;
    static void unlock() noexcept { spin_flag_.exchange(0, std::memory_order_release); }

    static inline std::atomic<int32_t> spin_flag_{0};
    static inline std::atomic<int32_t> holders_{0};
    static inline T* instance_ = nullptr;
};

struct acquire_now_t {
    explicit acquire_now_t() = default;
};
inline constexpr acquire_now_t acquire_now{};

// A holder's reference: gives back every acquisition it holds when released.
template <class T>
class instance_ref {
public:
    instance_ref() noexcept = default;
    explicit instance_ref(acquire_now_t) noexcept { acquire(); }
    ~instance_ref() { release(); }
    instance_ref(const instance_ref&) = delete;
    instance_ref& operator=(const instance_ref&) = delete;

    void acquire() noexcept
    {
        if (T* const instance = shared_instance<T>::acquire()) {
            instance_ = instance;
            acquisitions_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void release() noexcept
    {
        instance_ = nullptr;
        while (acquisitions_.load(std::memory_order_relaxed) > 0) {
            acquisitions_.fetch_sub(1, std::memory_order_relaxed);
            shared_instance<T>::release();
        }
    }

    // Lets go without giving anything back: at process termination the lock
    // may be held by a thread that is gone.
    void abandon() noexcept
    {
        instance_ = nullptr;
        acquisitions_.store(0, std::memory_order_relaxed);
    }

    T* get() const noexcept { return instance_; }
    T* operator->() const noexcept { return instance_; }
    explicit operator bool() const noexcept { return instance_ != nullptr; }

private:
    T* instance_ = nullptr;
    std::atomic<int32_t> acquisitions_{0};
};

}  // namespace qz::framework
