#include "savers/postgresql/Argument.h"

#include "kit/CString.h"
#include "kit/net/Settings.h"
#include "kit/saver/SaverForms.h"
#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSettings.h"

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace savers::postgresql {

namespace {

const char* const argumentFailure = "cannot use the PostgreSQL destination";
const char* const passwordHint = "a password on the command line is visible to every user of "
                                 "the machine (ps, /proc/PID/cmdline); put it in ~/.pgpass or "
                                 "the file PGPASSFILE names, which libpq reads";
// PostgreSQL cuts longer identifiers short (NAMEDATALEN - 1): the table would not be the one
// named.
const std::size_t longestIdentifier = 63;

[[noreturn]] void refuse(const std::string& why)
{
    throw std::runtime_error(std::string(argumentFailure) + ": " + why);
}

// "logs.app" gives schema "logs" and table "app"; "app" alone gives an empty schema. Every part is
// checked before either field is written, and the length is counted in bytes, not characters.
void takeTable(const std::string& value, Argument& argument)
{
    const std::vector<std::string> parts = kit::net::split(value, '.');
    if (parts.size() > 2) {
        refuse("table=" + value + " has more than one dot; name TABLE or SCHEMA.TABLE");
    }
    for (const std::string& part : parts) {
        if (part.empty() || part.size() > longestIdentifier) {
            refuse("table=" + value + ": each part must have 1 to 63 bytes");
        }
    }
    argument.table = parts.back();
    argument.schema = parts.size() == 2 ? parts.front() : std::string();
}

// What the rows set: the argument, and the spool's settings, which the spool's own rows set.
struct Parsing {
    Argument& argument;
    kit::spool::SpoolSettings spool;
};

using Table = kit::saver::SettingTable<Parsing>;

const Table& settingTable()
{
    static const Table table =
        Table{
            {{"table", "NAME", "app_messages", "the table, or SCHEMA.TABLE"},
             [](Parsing& parsing, const std::string& value) {
                 takeTable(value, parsing.argument);
             }},
        }
            .including(kit::spool::spoolSettingTable(), &Parsing::spool);
    return table;
}

// Applies the saver's own setting when key is one, and says whether it was.
bool takeOwn(Parsing& parsing, const std::string& key, const std::string& value)
{
    const Table::Row* row = settingTable().find(key);
    if (row == nullptr) {
        return false;
    }
    row->apply(parsing, value);
    if (key == "spool") {
        parsing.argument.spool = parsing.spool.file;
    } else if (key == "spool_max") {
        parsing.argument.spoolMax = parsing.spool.maxBytes;
    }
    return true;
}

// One keyword=value of libpq's keyword form, as libpq reads it (fe-connect.c, conninfo_parse):
// blanks around "=", a value in single quotes or up to the next blank, a backslash taking
// the next byte as it is. [begin, end) is where it stands in the text.
struct Keyword {
    std::string key;
    std::string value;
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool isBlank(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
           character == '\f' || character == '\v';
}

// Reads the keywords one after another, as libpq does.
class KeywordReader {
public:
    explicit KeywordReader(const std::string& text) : text(text) { skipBlanks(); }

    [[nodiscard]] bool done() const { return position == text.size(); }

    Keyword next()
    {
        Keyword keyword;
        keyword.begin = position;
        while (position < text.size() && text[position] != '=' && !isBlank(text[position])) {
            keyword.key += text[position++];
        }
        skipBlanks();
        if (done() || text[position] != '=') {
            refuse("the keyword " + kit::quoted(keyword.key) +
                   " has no \"=\" after it; give KEY=VALUE pairs apart by blanks");
        }
        ++position;
        skipBlanks();
        if (!done() && text[position] == '\'') {
            ++position;
            if (!readValueUntil('\'', keyword.value)) {
                refuse("the value of " + kit::quoted(keyword.key) + " has no closing quote");
            }
            ++position;
        } else {
            readValueUntil(' ', keyword.value);
        }
        keyword.end = position;
        skipBlanks();
        return keyword;
    }

private:
    void skipBlanks()
    {
        while (!done() && isBlank(text[position])) {
            ++position;
        }
    }

    // Up to the closing quote, or to a blank for ' ': false when the text ends first.
    bool readValueUntil(char end, std::string& value)
    {
        while (!done()) {
            const char character = text[position];
            if (end == ' ' ? isBlank(character) : character == end) {
                return true;
            }
            if (character == '\\' && position + 1 < text.size()) {
                ++position;
            }
            value += text[position++];
        }
        return end == ' ';
    }

    const std::string& text;
    std::size_t position = 0;
};

// The keyword form: the saver's keys taken out, libpq's kept as they were written.
Argument parseKeywords(const std::string& text)
{
    Argument argument;
    Parsing parsing{argument, {}};
    std::set<std::string> seen;
    std::string kept;
    for (KeywordReader reader(text); !reader.done();) {
        const Keyword keyword = reader.next();
        // As in the URI's query: a key given twice is a mistake libpq would pass over silently,
        // taking the last.
        if (!seen.insert(keyword.key).second) {
            refuse(kit::quoted(keyword.key) + " is given twice");
        }
        const bool own = settingTable().find(keyword.key) != nullptr;
        if (own && keyword.value.empty()) {
            refuse(keyword.key + "= needs a value");
        }
        if (!takeOwn(parsing, keyword.key, keyword.value)) {
            kept +=
                (kept.empty() ? "" : " ") + text.substr(keyword.begin, keyword.end - keyword.begin);
        }
    }
    argument.libpqUri = kept;
    return argument;
}

// Judged on what libpq itself takes from the URI, keys and user part decoded as libpq decodes
// them (?pass%77ord=, app:pw?x=1@host): a check of its own would differ from libpq's somewhere.
void refusePassword(const std::string& libpqUri)
{
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(libpqUri.c_str(), &error), &PQconninfoFree);
    PQfreemem(error); // libpq's own errors are said where the URI is used
    for (const PQconninfoOption* option = parsed.get();
         option != nullptr && option->keyword != nullptr; ++option) {
        const std::string key = option->keyword;
        if (key == "password" && option->val != nullptr) {
            refuse(passwordHint);
        }
        if (key == "sslpassword" && option->val != nullptr) {
            refuse("sslpassword on the command line is visible to every user of the machine (ps, "
                   "/proc/PID/cmdline); put it in a service file (PGSERVICEFILE, service=NAME)");
        }
    }
}

} // namespace

Argument parseArgument(const std::string& text)
{
    kit::cString(text, "the connection string");
    const std::size_t schemeEnd = text.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : text.substr(0, schemeEnd);
    if (scheme != "postgresql" && scheme != "postgres") {
        // Another saver's argument: the wrong libsaver.so is linked, which these forms would
        // not tell.
        kit::refuseOtherSaversArgument(text, "postgresql", APP_SAVER_DIR);
        // libpq's own test: a text with "=" that is no URI is keywords.
        if (kit::saverOfForm(text) != "a saver" && text.find('=') != std::string::npos) {
            Argument argument = parseKeywords(text);
            refusePassword(argument.libpqUri);
            return argument;
        }
        refuse("the argument must be a connection URI, postgresql://[USER@]HOST[:PORT]/DBNAME "
               "or postgresql:///DBNAME?host=/SOCKET/FOLDER, or keywords as psql takes them, "
               "\"host=HOST dbname=DBNAME [KEY=VALUE ...]\"");
    }
    const std::size_t queryStart = text.find('?');
    const std::string base = text.substr(0, queryStart);
    Argument argument;
    Parsing parsing{argument, {}};
    std::string kept;
    if (queryStart != std::string::npos) {
        const std::string query = text.substr(queryStart + 1);
        std::vector<kit::net::Setting> settings;
        try {
            settings = kit::net::parseSettings(query);
        } catch (const std::runtime_error& failure) {
            refuse(failure.what());
        }
        const std::vector<std::string> pieces = kit::net::split(query, '&');
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const kit::net::Setting& setting = settings[i];
            if (!takeOwn(parsing, setting.key, setting.value)) {
                kept += (kept.empty() ? "" : "&") + pieces[i];
            }
        }
    }
    argument.libpqUri = kept.empty() ? base : base + "?" + kept;
    refusePassword(argument.libpqUri);
    return argument;
}

const kit::saver::SettingList& argumentTable()
{
    return settingTable();
}

std::string quotedIdentifier(const std::string& name)
{
    // PostgreSQL reads a doubled quote inside a quoted identifier as one quote, so a quote in the
    // name cannot end the identifier early.
    std::string quoted = "\"";
    for (const char character : name) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

} // namespace savers::postgresql
