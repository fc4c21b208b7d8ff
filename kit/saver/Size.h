#pragma once

#include <cstdint>
#include <string>

namespace kit {

// The value of a size setting (spool_max=, max_bytes=, ...): a whole number of bytes, or of
// K, M or G after it (powers of 1024, in either case), more than 0 and at most what an
// int64_t holds. Every saver reads its sizes here, so that one form holds everywhere. Throws
// std::runtime_error naming key=value for anything else.
std::int64_t parseSize(const std::string& key, const std::string& value);

} // namespace kit
