/*
 * Ties a pthread mutex with default attributes to the lifetime of the wrapping object.
 */
#include "zlq/zlq_lock.h"

ZLQLock::ZLQLock()
{
    pthread_mutex_init(&mMutex, nullptr);
}

ZLQLock::~ZLQLock()
{
    pthread_mutex_destroy(&mMutex);
}

bool ZLQLock::Lock()
{
    pthread_mutex_lock(&mMutex);
    return true;
}

bool ZLQLock::Unlock()
{
    pthread_mutex_unlock(&mMutex);
    return true;
}
