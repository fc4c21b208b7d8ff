#pragma once

#include <string>

namespace kit::saver {

// OpenSSL's reason for the oldest error in this thread's queue, and the queue emptied:
// "error N" for a code OpenSSL has no text for, "no reason given" for an empty queue.
std::string openSslReason();

} // namespace kit::saver
