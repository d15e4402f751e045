/*
 * Writes one start-up line to the log and exits with success.
 */
#include "platform/log.h"

int main() {
  orvalis::log::Line("starting up");
  return 0;
}
