#pragma once

#include "kit/net/Settings.h"
#include "kit/spool/SpoolSize.h"

#include <cstdint>
#include <string>

namespace kit::spool {

// The spool's own settings, which every network saver that hears whether a message was taken
// accepts among its destination's: spool=FILE and spool_max=SIZE.
struct SpoolSettings {
    std::string file; // empty: no spool
    std::int64_t maxBytes = defaultSpoolMax;

    // "spool=FILE and spool_max=SIZE", for messages.
    static constexpr const char* accepted = "spool=FILE and spool_max=SIZE";
};

// Takes setting (one of kit::net::parseSettings's) into settings when it is the spool's, and
// says whether it was; the saver reads the others itself. Throws std::runtime_error for a
// spool_max= that is no size.
bool takeSpoolSetting(SpoolSettings& settings, const kit::net::Setting& setting);

} // namespace kit::spool
