#pragma once

#include <cstdint>
#include <string>

namespace kit::spool {

// spool_max's value, read as every size setting is (kit::parseSize). Throws
// std::runtime_error naming the setting for anything else, zero included.
std::int64_t parseSpoolSize(const std::string& text);

// The spool's bound when spool_max= is not given: 1G.
constexpr std::int64_t defaultSpoolMax = std::int64_t{1} << 30;

} // namespace kit::spool
