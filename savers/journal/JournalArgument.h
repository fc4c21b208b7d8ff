#pragma once

#include "kit/saver/SettingTable.h"

#include <string>
#include <utility>
#include <vector>

namespace savers::journal {

// What follows "journal:" on the command line: "journal:" or "journal:IDENTIFIER", then
// optionally "?" and settings joined by "&": FIELD=value (a field of the user's own on every
// entry) and sync=1 (Save returns once the journal has written the entry to its files).
struct JournalArgument {
    static constexpr const char* defaultIdentifier = "app";

    std::string identifier = defaultIdentifier;
    std::vector<std::pair<std::string, std::string>> fields; // in the order given
    bool sync = false;

    // Throws std::runtime_error naming what is wrong and the accepted forms.
    static JournalArgument parse(const std::string& text);
    // The saver's own settings' rows (sync=); any other key names a field.
    static const kit::saver::SettingList& table();
};

// A field name as the journal takes it from a client: 1 to 64 upper-case letters, digits and
// "_", not beginning with a digit or "_". journald drops any other name without a word.
bool isFieldName(const std::string& name);

// The fields the saver sets on every entry itself, which a user's field must not repeat.
const std::vector<std::string>& ownFields();

} // namespace savers::journal
