#pragma once
// This process, as the system numbers it.

namespace orvalis::process {

[[nodiscard]] int Id();

}  // namespace orvalis::process
