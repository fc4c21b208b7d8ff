#include "JournalArgument.h"

#include "CString.h"
#include "Settings.h"

#include <algorithm>
#include <stdexcept>

namespace {

const char* const acceptedForms =
    "use journal: or journal:IDENTIFIER, optionally followed by ? and settings joined by &: "
    "FIELD=value (a field of your own on every entry: 1 to 64 upper-case letters, digits and _, "
    "not beginning with a digit or _) and sync=1 (each message written to the journal's files "
    "before the next)";

const std::string scheme = "journal:";

std::runtime_error invalid(const std::string& text, const std::string& why)
{
    return std::runtime_error("invalid journal destination " + kit::quoted(text) + " (" + why +
                              "): " + acceptedForms);
}

bool isUpperOrDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The identifier is a field value of its own and goes out in the text form: a line break
// would end it, and journalctl shows it in every line it prints.
bool isIdentifier(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

} // namespace

bool isFieldName(const std::string& name)
{
    const std::size_t longest = 64;
    if (name.empty() || name.size() > longest || name[0] == '_' ||
        (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return isUpperOrDigit(c) || c == '_'; });
}

const std::vector<std::string>& ownFields()
{
    static const std::vector<std::string> names{"MESSAGE",         "PRIORITY",
                                                "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER",
                                                "IMPORTANCE",      "FIRST_SAVE_USEC"};
    return names;
}

JournalArgument JournalArgument::parse(const std::string& text)
{
    if (text.compare(0, scheme.size(), scheme) != 0) {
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
        if (setting.key == "sync") {
            if (setting.value != "1") {
                throw invalid(text, "sync= takes 1 alone, not " + kit::quoted(setting.value));
            }
            argument.sync = true;
            continue;
        }
        if (!isFieldName(setting.key)) {
            throw invalid(text, kit::quoted(setting.key) +
                                    " is neither sync nor a field name the journal keeps");
        }
        const std::vector<std::string>& own = ownFields();
        if (std::find(own.begin(), own.end(), setting.key) != own.end()) {
            throw invalid(text, setting.key + " is a field the saver sets itself");
        }
        argument.fields.emplace_back(std::move(setting.key), std::move(setting.value));
    }
    return argument;
}
