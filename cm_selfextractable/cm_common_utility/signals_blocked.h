// Every signal blocked on the calling thread while the object lives, the
// mask before given back when it goes: a thread started meanwhile takes
// none, so that signals stay with the thread that waits for them (a stop
// request interrupts that thread's waits, not a helper thread's).
#pragma once

#include <pthread.h>
#include <signal.h>

class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &m_old);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t m_old;
};
