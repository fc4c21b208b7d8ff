#pragma once

#include "include/app/ISaver.h"
#include "savers/syslog/message/MessageFormat.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace savers::syslog::message {

// rsyslog's default limit on a whole message, header included: its "8k" is 8096 bytes, and
// anything longer is cut there.
constexpr std::size_t partLimit = 8096;

// The message as it goes out: valid UTF-8, in parts of at most partLimit bytes, its header,
// stamped with moment (and identifier, where the format carries it), before each part.
std::vector<std::string> partsOf(const MessageFormat& format, const std::string& message,
                                 ISaver::ImportanceMessage importance,
                                 const MessageFormat::Moment& moment,
                                 const std::optional<kit::MessageId>& identifier = std::nullopt);

} // namespace savers::syslog::message
