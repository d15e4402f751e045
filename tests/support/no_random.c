/* Preloaded into the client by tests/process_test.sh (mode nokey): the
 * system's random source fails, as it may on a broken or locked-down
 * system, so that the page key cannot be drawn. */
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buf, size_t n, unsigned int flags) {
  (void)buf;
  (void)n;
  (void)flags;
  errno = ENOSYS;
  return -1;
}
