// ZLQLock: the library's non-recursive mutex.
#pragma once

#include <pthread.h>

class ZLQLock
{
public:
    ZLQLock();
    ~ZLQLock();
    ZLQLock(const ZLQLock &) = delete;
    ZLQLock &operator=(const ZLQLock &) = delete;

    // Both always return true. A thread must not lock a lock it holds.
    bool Lock();
    bool Unlock();

private:
    pthread_mutex_t mMutex;
};

namespace zlq {
// Holds a ZLQLock for the lifetime of a scope.
class ScopedLock
{
public:
    explicit ScopedLock(ZLQLock &lock) : mLock(lock) { mLock.Lock(); }
    ~ScopedLock() { mLock.Unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    ZLQLock &mLock;
};
} // namespace zlq
