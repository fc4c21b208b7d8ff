// A saver's settings table: one row per key that sets the saver's settings, refuses what it
// does not know, and makes the lists of keys the errors name.
#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kit::saver::SettingTable;

// A small saver's settings: two of its own, a pair given together, one on TLS only, and the
// spool's, which the table includes from the spool's own.
struct Settings {
    std::string file;
    int level = 1;
    std::string user;
    std::string passwordFile;
    std::string ca;
    kit::spool::SpoolSettings spool;
};

SettingTable<Settings> makeTable()
{
    SettingTable<Settings> table{
        {{"file", "FILE", "", "where it goes"},
         [](Settings& settings, const std::string& value) { settings.file = value; }},
        {{"level", "0|1", "1", "how much"},
         [](Settings& settings, const std::string& value) {
             if (value != "0" && value != "1") {
                 throw std::runtime_error("level= takes 0 or 1");
             }
             settings.level = value == "1" ? 1 : 0;
         }},
        {{"user", "NAME", "", "who"},
         [](Settings& settings, const std::string& value) { settings.user = value; }},
        {{"password_file", "FILE", "", "the user's password", "", "with"},
         [](Settings& settings, const std::string& value) { settings.passwordFile = value; }},
        {{"ca", "FILE", "", "the authorities", "tls"},
         [](Settings& settings, const std::string& value) { settings.ca = value; }},
    };
    table.include(kit::spool::spoolSettingTable(), &Settings::spool);
    return table;
}

struct ApplyCase {
    const char* key;
    const char* value;
    const char* refusal; // empty: taken
    std::string (*read)(const Settings&);
    const char* expected;
};

// Each key reaches its own field, the spool's through the part the table was given; a key
// with no row and a value the row refuses are refused with their lines.
TEST(SettingTable, AppliesEachKeyToItsFieldAndRefusesTheRest)
{
    const SettingTable<Settings> table = makeTable();
    const std::vector<ApplyCase> cases = {
        {"file", "a b.log", "", [](const Settings& got) { return got.file; }, "a b.log"},
        {"level", "0", "", [](const Settings& got) { return std::to_string(got.level); }, "0"},
        {"password_file", "p", "", [](const Settings& got) { return got.passwordFile; }, "p"},
        {"ca", "ca.pem", "", [](const Settings& got) { return got.ca; }, "ca.pem"},
        {"spool", "s.db", "", [](const Settings& got) { return got.spool.file; }, "s.db"},
        {"spool_max", "64K", "",
         [](const Settings& got) { return std::to_string(got.spool.maxBytes); }, "65536"},
        {"level", "2", "level= takes 0 or 1", nullptr, ""},
        {"spool_max", "0", "spool_max", nullptr, ""},
        {"files", "x", "unknown setting \"files\"", nullptr, ""},
        {"", "x", "unknown setting \"\"", nullptr, ""},
        {"Spool", "s.db", "unknown setting \"Spool\"", nullptr, ""},
    };
    for (const ApplyCase& one : cases) {
        SCOPED_TRACE(std::string(one.key) + "=" + one.value);
        Settings settings;
        if (*one.refusal == '\0') {
            table.apply(settings, {one.key, one.value});
            EXPECT_EQ(one.read(settings), one.expected);
            continue;
        }
        try {
            table.apply(settings, {one.key, one.value});
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(one.refusal), std::string::npos)
                << error.what();
        }
    }
    // A row's check runs before anything is set: the refused level leaves the default.
    Settings settings;
    EXPECT_THROW(table.apply(settings, {"level", "2"}), std::runtime_error);
    EXPECT_EQ(settings.level, 1);
    EXPECT_EQ(settings.spool.maxBytes, kit::spool::defaultSpoolMax);
}

struct ListCase {
    // A vector, not an initializer_list: a list's array would end with the line that made it.
    std::vector<std::string_view> groups;
    const char* last;
    const char* expected;
};

// The lists the errors name are the rows' forms in the table's order, only the groups asked
// for, a pair given together written as one item.
TEST(SettingTable, ListsTheGroupsAskedForInTheTablesOrder)
{
    const SettingTable<Settings> table = makeTable();
    const std::vector<ListCase> cases = {
        {{""}, " and ", "file=FILE, level=0|1 and user=NAME with password_file=FILE"},
        {{"tls"}, " and ", "ca=FILE"},
        {{"spool"}, " and ", "spool=FILE and spool_max=SIZE"},
        {{"spool", ""},
         ", ",
         "file=FILE, level=0|1, user=NAME with password_file=FILE, spool=FILE, spool_max=SIZE"},
        {{"none"}, " and ", ""},
    };
    for (const ListCase& one : cases) {
        SCOPED_TRACE(one.expected);
        EXPECT_EQ(table.accepted(one.groups, one.last), one.expected);
    }
}

// What the docs' check reads: every row, the included ones too, with its default.
TEST(SettingTable, DescribesEveryRowWithItsDefault)
{
    const SettingTable<Settings> table = makeTable();
    std::vector<std::string> keys;
    for (const kit::saver::SettingInfo& row : table.infos()) {
        keys.push_back(row.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "level", "user", "password_file", "ca",
                                              "spool", "spool_max"}));
    ASSERT_NE(table.info("spool_max"), nullptr);
    EXPECT_EQ(table.info("spool_max")->defaultValue, "1G");
    EXPECT_EQ(table.info("spool_max")->group, "spool");
    EXPECT_EQ(table.info("level")->form(), "level=0|1");
    EXPECT_EQ(table.info("nothing"), nullptr);
}

// A key in two rows is the table's own fault, found when it is made: the second row could
// never be reached.
TEST(SettingTable, RefusesAKeyInTwoRows)
{
    SettingTable<Settings> table = makeTable();
    EXPECT_THROW(table.include(kit::spool::spoolSettingTable(),
                               [](Settings& settings) -> kit::spool::SpoolSettings& {
                                   return settings.spool;
                               }),
                 std::logic_error);
    const auto setFile = [](Settings& settings, const std::string& value) {
        settings.file = value;
    };
    EXPECT_THROW((SettingTable<Settings>{{{"file", "FILE", "", "a"}, setFile},
                                         {{"file", "NAME", "", "b"}, setFile}}),
                 std::logic_error);
}

} // namespace
