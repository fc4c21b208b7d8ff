// The kit's SQLite part on real database files: what a file says of itself.
#include "Connection.h"
#include "FileStamp.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

const char* const failure = "cannot open the test file";

kit::sqlite::Connection connect(const std::string& path)
{
    return {path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::milliseconds(100)};
}

struct StampCase {
    std::string name;
    std::string sql; // run on a new file before the stamp is read
    kit::sqlite::FileStamp stamp;
};

void PrintTo(const StampCase& test, std::ostream* os)
{
    *os << test.name;
}

class FileStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(FileStamp, ReadsTheMarkTheVersionAndTheObjects)
{
    const TempDir dir;
    const std::string path = dir.file("test.db");
    const StampCase& test = GetParam();
    {
        const kit::sqlite::Connection connection = connect(path);
        connection.execute(test.sql.c_str(), failure);
    }
    const kit::sqlite::FileStamp stamp = kit::sqlite::readStamp(connect(path), failure);
    EXPECT_EQ(stamp.applicationId, test.stamp.applicationId);
    EXPECT_EQ(stamp.version, test.stamp.version);
    EXPECT_EQ(stamp.objects, test.stamp.objects);
    EXPECT_EQ(stamp.empty(), test.stamp.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileStamp,
    ::testing::Values(
        StampCase{"New", "", {0, 0, 0}},
        StampCase{"MarkedOnly", "PRAGMA application_id = 7", {7, 0, 0}},
        StampCase{"VersionOnly", "PRAGMA user_version = 3", {0, 3, 0}},
        StampCase{"TablesWithoutAMark", "CREATE TABLE t (x); CREATE INDEX i ON t (x)", {0, 0, 2}}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

TEST(FileStamp, WrittenStampIsReadBack)
{
    const TempDir dir;
    const std::string path = dir.file("test.db");
    kit::sqlite::writeStamp(connect(path), 0x6170706D, 2, failure);
    const kit::sqlite::FileStamp stamp = kit::sqlite::readStamp(connect(path), failure);
    EXPECT_EQ(stamp.applicationId, 0x6170706D);
    EXPECT_EQ(stamp.version, 2);
    EXPECT_FALSE(stamp.empty());
}

TEST(FileStamp, AFileThatIsNoDatabaseIsNamedWithSqlitesReason)
{
    const TempDir dir;
    const std::string path = dir.file("notes.txt");
    std::ofstream(path) << std::string(4096, 'x');
    try {
        (void)kit::sqlite::readStamp(connect(path), failure);
        FAIL() << "read a stamp from a text file";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string(failure) + " \"" + path + "\": file is not a database");
    }
}

} // namespace
