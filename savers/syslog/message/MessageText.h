#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace savers::syslog::message {

// The text of a message as it goes on the wire.

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, one per
// maximal ill-formed part (the Unicode recommendation); valid text comes back unchanged.
std::string validUtf8(const std::string& text);

// The text in parts of at most limit bytes each, cut between characters, never inside a
// UTF-8 sequence. Text that fits comes back whole and unmarked; otherwise each part starts
// with its place, "[part 2/3] ". Throws std::runtime_error when limit leaves no room
// for a marker and a character. Each part begins with prefix (not counted in limit).
std::vector<std::string> splitIntoParts(const std::string& text, std::size_t limit,
                                        const std::string& prefix = "");

} // namespace savers::syslog::message
