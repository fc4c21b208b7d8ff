/*
 * Keeps one shared table of the spool's keys, where each row pairs a key's help text and default
 * with the function that stores its value, and passes a setting to the row matching its key.
 */
#include "kit/spool/SpoolSettings.h"

namespace kit::spool {

const kit::saver::SettingTable<SpoolSettings>& spoolSettingTable()
{
    static const kit::saver::SettingTable<SpoolSettings> table{
        {{"spool", "FILE", "", "the store-and-forward spool's file, made when missing", "spool"},
         [](SpoolSettings& settings, const std::string& value) { settings.file = value; }},
        {{"spool_max", "SIZE", "1G", "the most bytes of message text that wait in the spool",
          "spool"},
         [](SpoolSettings& settings, const std::string& value) {
             settings.maxBytes = parseSpoolSize(value);
         }},
    };
    return table;
}

bool takeSpoolSetting(SpoolSettings& settings, const kit::net::Setting& setting)
{
    const auto* row = spoolSettingTable().find(setting.key);
    // An unknown key leaves settings untouched, so the caller can read it itself.
    if (row == nullptr) {
        return false;
    }
    row->apply(settings, setting.value);
    return true;
}

} // namespace kit::spool
