// Prints every saver's settings table, one row a line: the saver, then the key, its kind, its
// default, its group and its meaning, apart by tabs. doc/check-docs.py --settings reads it
// against each saver's page, so that a page names every key its saver takes, and no other,
// with the default the saver has.
#include "kit/saver/SettingTable.h"
#include "savers/journal/JournalArgument.h"
#include "savers/syslog/destination/DestinationSettings.h"
#ifdef APP_SETTINGS_NATS
#include "savers/nats/NatsDestination.h"
#endif
#ifdef APP_SETTINGS_POSTGRESQL
#include "savers/postgresql/Argument.h"
#endif

#include <iostream>
#include <string>

namespace {

void print(const std::string& saver, const kit::saver::SettingList& table)
{
    for (const kit::saver::SettingInfo& row : table.infos()) {
        std::cout << saver << '\t' << row.key << '\t' << row.kind << '\t' << row.defaultValue
                  << '\t' << row.group << '\t' << row.meaning << '\n';
    }
}

} // namespace

int main()
{
    print("syslog", savers::syslog::destination::DestinationSettings::table());
    print("journal", savers::journal::JournalArgument::table());
#ifdef APP_SETTINGS_NATS
    print("nats", savers::nats::NatsDestination::table());
#endif
#ifdef APP_SETTINGS_POSTGRESQL
    print("postgresql", savers::postgresql::argumentTable());
#endif
    return std::cout.good() ? 0 : 1;
}
