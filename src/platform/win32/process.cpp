#include "platform/process.h"

#include <windows.h>

namespace orvalis::process {

int Id() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace orvalis::process
