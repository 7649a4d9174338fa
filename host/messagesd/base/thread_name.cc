/*
 * Sets the calling thread's name through pthread_setname_np.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace messagesd {

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace messagesd
