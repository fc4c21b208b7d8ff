#pragma once

#include <string>

namespace kit {

// The system's reason for an error number. strerror_r (GNU form) rather than strerror: savers
// run on the program's worker thread.
std::string errorText(int number);

} // namespace kit
