#pragma once

#include <cstdint>
#include <string>

// spool_max's value: a number of bytes with an optional K, M or G (powers of 1024). Throws
// std::runtime_error naming the setting for anything else, zero included.
std::int64_t parseSpoolSize(const std::string& text);
