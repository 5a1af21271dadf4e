#pragma once
// A process-wide object created by the first acquisition and destroyed when
// the last holder and the last borrower have let go, guarded by its own spin
// lock.
#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "framework/cache_line.h"
#include "framework/win32.h"

namespace qz::framework {

struct shared_instance_access;  // tests read the holders' count through it

template <class T>
class shared_instance {
public:
    // The instance, created when there was none; null when it cannot be created
    // (then nothing is held).
    static T* acquire() noexcept
    {
        lock();
        if (m_holders.load(std::memory_order_relaxed) == 0) {
            // One that is still retiring (a borrower is using it) is taken back as it is.
            if (m_retiring.load()) m_retiring.store(false);
            else m_instance = new (std::nothrow) T();
        }
        T* const instance = m_instance;
        if (instance) m_holders.fetch_add(1, std::memory_order_release);
        unlock();
        return instance;
    }

    static void release() noexcept
    {
        // Not the last holder: given back without the lock.
        for (int32_t count = m_holders.load(std::memory_order_acquire); count > 1;)
            if (m_holders.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
        lock();
        if (m_holders.load(std::memory_order_relaxed) > 0 && m_holders.fetch_sub(1) == 1) {
            m_retiring.store(true);
            retire_unlocked();
        }
        unlock();
    }

    // The instance for a use of a few instructions (every log record takes
    // one), or null (nothing borrowed) when no holder keeps it. A borrower
    // never creates the instance and never keeps it for a holder; the last of
    // the holders and borrowers to let go destroys it, and nobody waits.
    // Borrowers count themselves in slots of their own cache lines, so that
    // writers on many threads do not take turns on one count.
    // ./run bench, 8 threads: 0.02-0.11 of one shared count's time (medians of 5 rounds, 4 runs).
    static T* borrow(std::atomic<int32_t>*& slot) noexcept
    {
        slot = &slot_of_this_thread();
        // The count is raised before the holders are read, and the last holder
        // marks the instance retiring before it reads the slots (all sequentially
        // consistent): a borrower the last holder does not see sees no holder.
        slot->fetch_add(1);
        return m_holders.load() > 0 ? m_instance : nullptr;
    }

    static void give_back(std::atomic<int32_t>& slot) noexcept
    {
        slot.fetch_sub(1);
        if (!m_retiring.load()) return;
        lock();
        retire_unlocked();
        unlock();
    }

    // Tested without the lock.
    static bool exists() noexcept { return m_holders.load(std::memory_order_acquire) > 0; }

private:
    friend struct shared_instance_access;

    // Under the lock: destroys a retiring instance once nobody borrows it.
    static void retire_unlocked() noexcept
    {
        if (!m_retiring.load() || m_holders.load() > 0) return;
        for (const borrow_slot& slot : m_slots)
            if (slot.count.load() != 0) return;  // that borrower retires it when it gives back
        m_retiring.store(false);
        delete m_instance;
        m_instance = nullptr;
    }

    static constexpr int slot_bits = 6;
    struct alignas(cache_line_size) borrow_slot {
        std::atomic<int32_t> count{0};
    };
    // Threads' stacks lie far apart: an address on the stack picks the slot
    // without asking the system, spread by Fibonacci hashing.
    static std::atomic<int32_t>& slot_of_this_thread() noexcept
    {
        const char marker = 0;
        const auto address = reinterpret_cast<uintptr_t>(&marker) >> 16;
        return m_slots[(address * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits)].count;
    }

    // The lock is held for binding and tear-down (which load and free the
    // library), and briefly by borrowers giving back a retiring instance: a
    // waiter first yields its time slice a bounded number of times, then sleeps
    // 1 ms at a time.
    static void lock() noexcept
    {
        for (int attempt = 0; m_spin_flag.exchange(1, std::memory_order_acquire) == 1; ++attempt) {
            if (attempt < yields_before_sleeping) std::this_thread::yield();
            else ::Sleep(1);
        }
    }
    static constexpr int yields_before_sleeping = 64;
    static void unlock() noexcept { m_spin_flag.exchange(0, std::memory_order_release); }

    static inline std::atomic<int32_t> m_spin_flag{0};
    static inline std::atomic<int32_t> m_holders{0};
    static inline std::atomic<bool> m_retiring{false};
    static inline T* m_instance = nullptr;
    static inline borrow_slot m_slots[1 << slot_bits];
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
            m_instance = instance;
            m_acquisitions.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void release() noexcept
    {
        m_instance = nullptr;
        while (m_acquisitions.load(std::memory_order_relaxed) > 0) {
            m_acquisitions.fetch_sub(1, std::memory_order_relaxed);
            shared_instance<T>::release();
        }
    }

    // Lets go without giving anything back: at process termination the lock
    // may be held by a thread that is gone.
    void abandon() noexcept
    {
        m_instance = nullptr;
        m_acquisitions.store(0, std::memory_order_relaxed);
    }

    T* get() const noexcept { return m_instance; }
    T* operator->() const noexcept { return m_instance; }
    explicit operator bool() const noexcept { return m_instance != nullptr; }

private:
    T* m_instance = nullptr;
    std::atomic<int32_t> m_acquisitions{0};
};

}  // namespace qz::framework
