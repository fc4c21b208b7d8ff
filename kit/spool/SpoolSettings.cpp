#include "kit/spool/SpoolSettings.h"

namespace kit::spool {

bool takeSpoolSetting(SpoolSettings& settings, const kit::net::Setting& setting)
{
    if (setting.key == "spool") {
        settings.file = setting.value;
    } else if (setting.key == "spool_max") {
        settings.maxBytes = parseSpoolSize(setting.value);
    } else {
        return false;
    }
    return true;
}

} // namespace kit::spool
