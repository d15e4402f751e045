/*
 * Names the calling thread, cut to 15 bytes and a terminator because Linux refuses longer names.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace orvalis::threads {

void SetName(const char* name) {
  char cut[16] = {0};
  std::strncpy(cut, name, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace orvalis::threads
