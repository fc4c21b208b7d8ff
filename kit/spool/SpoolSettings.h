#pragma once

#include "kit/net/Settings.h"
#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSize.h"

#include <cstdint>
#include <string>

namespace kit::spool {

// The spool's own settings, which every network saver that hears whether a message was taken
// accepts among its destination's: spool=FILE and spool_max=SIZE.
struct SpoolSettings {
    std::string file; // empty: no spool
    std::int64_t maxBytes = defaultSpoolMax;
};

// The spool's rows, in the group "spool": each spooling saver's table includes them, so that
// the keys, their forms and their defaults are the same in every saver.
const kit::saver::SettingTable<SpoolSettings>& spoolSettingTable();

// Takes setting (one of kit::net::parseSettings's) into settings when it is the spool's, and
// says whether it was; the saver reads the others itself. Throws std::runtime_error for a
// spool_max= that is no size.
bool takeSpoolSetting(SpoolSettings& settings, const kit::net::Setting& setting);

} // namespace kit::spool
