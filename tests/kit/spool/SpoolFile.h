#pragma once

// A spool changed as a person with sqlite3 would, between two runs: what the spool's suites
// do to a file to see how the next run takes it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

inline void execIn(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}
