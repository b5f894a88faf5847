#pragma once

#include <pthread.h>

namespace lecternix::relay {

// A mutex whose lock spins for a while before it sleeps (glibc's adaptive kind). The relay's
// locks shared by every I/O thread (the memory store's, the session registry's) are held for a
// fraction of a microsecond, while a waiter put to sleep costs a futex wait, a wake-up and two
// context switches: several microseconds on each side under load.
class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace lecternix::relay
