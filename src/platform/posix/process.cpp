#include "platform/process.h"

#include <unistd.h>

namespace orvalis::process {

int Id() { return static_cast<int>(::getpid()); }

}  // namespace orvalis::process
