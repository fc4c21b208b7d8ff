#include "savers/journal/JournalArgument.h"

#include "kit/CString.h"
#include "kit/net/Settings.h"
#include "kit/saver/SaverForms.h"
#include "kit/saver/SettingTable.h"

#include <algorithm>
#include <stdexcept>

namespace savers::journal {

namespace {

using Table = kit::saver::SettingTable<JournalArgument>;

const Table& settingTable()
{
    static const Table table{
        {{"sync", "1", "", "each message written to the journal's files before the next"},
         [](JournalArgument& argument, const std::string& value) {
             if (value != "1") {
                 throw std::runtime_error("sync= takes 1 alone, not " + kit::quoted(value));
             }
             argument.sync = true;
         }},
    };
    return table;
}

// The keys of the rows, "sync" (or "a, b" for more), for the line that refuses another key.
std::string keys()
{
    std::string text;
    for (const kit::saver::SettingInfo& row : settingTable().infos()) {
        text += (text.empty() ? "" : ", ") + row.key;
    }
    return text;
}

std::string acceptedForms()
{
    std::string settings;
    for (const kit::saver::SettingInfo& row : settingTable().infos()) {
        settings += " and " + row.form() + " (" + row.meaning + ")";
    }
    return "use journal: or journal:IDENTIFIER, optionally followed by ? and settings joined by "
           "&: FIELD=value (a field of your own on every entry: 1 to 64 upper-case letters, "
           "digits and _, not beginning with a digit or _)" +
           settings;
}

const std::string scheme = "journal:";

std::runtime_error invalid(const std::string& text, const std::string& why)
{
    return std::runtime_error("invalid journal destination " + kit::quoted(text) + " (" + why +
                              "): " + acceptedForms());
}

const std::size_t longestName = 64;
const unsigned char firstPrintable = 0x20;
const unsigned char deleteCharacter = 0x7f;

bool isDigit(char byte)
{
    return byte >= '0' && byte <= '9';
}

bool isNameCharacter(char byte)
{
    // Plain comparisons keep the test to ASCII whatever the locale, which isupper and isalnum
    // would not.
    return (byte >= 'A' && byte <= 'Z') || isDigit(byte) || byte == '_';
}

// The identifier is a field value of its own and goes out in the text form: a line break
// would end it, and journalctl shows it in every line it prints.
bool isIdentifier(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char byte) {
        // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20; as
        // unsigned it is 195 and passes, so UTF-8 text is accepted.
        const auto code = static_cast<unsigned char>(byte);
        return code < firstPrintable || code == deleteCharacter;
    });
}

} // namespace

const kit::saver::SettingList& JournalArgument::table()
{
    return settingTable();
}

bool isFieldName(const std::string& name)
{
    // The empty name has to be refused here, since all_of below is true for an empty range.
    if (name.empty() || name.size() > longestName || name[0] == '_' || isDigit(name[0])) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), isNameCharacter);
}

const std::vector<std::string>& ownFields()
{
    static const std::vector<std::string> names{
        "MESSAGE",    "PRIORITY",        "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER",
        "IMPORTANCE", "FIRST_SAVE_USEC", "MESSAGE_UUID"};
    return names;
}

JournalArgument JournalArgument::parse(const std::string& text)
{
    if (text.compare(0, scheme.size(), scheme) != 0) {
        // Another saver's argument: the wrong libsaver.so is linked, which this saver's forms
        // would not tell.
        kit::refuseOtherSaversArgument(text, "journal", APP_SAVER_DIR);
        throw invalid(text, "it does not begin with journal:");
    }
    JournalArgument argument;
    const std::size_t question = text.find('?', scheme.size());
    const std::string identifier = text.substr(scheme.size(), question - scheme.size());
    if (!identifier.empty()) {
        if (!isIdentifier(identifier)) {
            throw invalid(text, "the identifier holds a control character");
        }
        argument.identifier = identifier;
    }
    if (question == std::string::npos) {
        return argument;
    }
    std::vector<kit::net::Setting> settings;
    try {
        settings = kit::net::parseSettings(text.substr(question + 1));
    } catch (const std::exception& error) {
        throw invalid(text, error.what());
    }
    for (kit::net::Setting& setting : settings) {
        if (const Table::Row* row = settingTable().find(setting.key)) {
            try {
                row->apply(argument, setting.value);
            } catch (const std::runtime_error& error) {
                throw invalid(text, error.what());
            }
            continue;
        }
        if (!isFieldName(setting.key)) {
            throw invalid(text, kit::quoted(setting.key) + " is neither " + keys() +
                                    " nor a field name the journal keeps");
        }
        const std::vector<std::string>& own = ownFields();
        if (std::find(own.begin(), own.end(), setting.key) != own.end()) {
            throw invalid(text, setting.key + " is a field the saver sets itself");
        }
        argument.fields.emplace_back(std::move(setting.key), std::move(setting.value));
    }
    return argument;
}

} // namespace savers::journal
