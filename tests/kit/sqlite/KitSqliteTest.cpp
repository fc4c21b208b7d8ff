// The kit's SQLite part on real database files: what a file says of itself, and what a name
// that SQLite would open is.
#include "kit/sqlite/Connection.h"
#include "kit/sqlite/DatabaseFile.h"
#include "kit/sqlite/FileStamp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// Goes into each kit call as the start of its error text, so the tests below can compare whole
// messages.
const char* const failure = "cannot open the test file";

kit::sqlite::Connection connect(const std::string& path)
{
    // SQLITE_OPEN_CREATE lets the tests name a database that does not exist yet in a fresh
    // directory.
    return {path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::milliseconds(100)};
}

struct StampCase {
    std::string name;
    std::string sql; // run on a new file before the stamp is read
    kit::sqlite::FileStamp stamp;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StampCase; without it a failing case would be printed as raw bytes.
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
        // The inner scope closes this connection before the stamp is read, so the values below
        // come from the file through a second connection.
        const kit::sqlite::Connection connection = connect(path);
        connection.execute(test.sql.c_str(), failure);
    }
    const kit::sqlite::FileStamp stamp = kit::sqlite::readStamp(connect(path), failure);
    EXPECT_EQ(stamp.applicationId, test.stamp.applicationId);
    EXPECT_EQ(stamp.version, test.stamp.version);
    EXPECT_EQ(stamp.objects, test.stamp.objects);
    EXPECT_EQ(stamp.empty(), test.stamp.empty());
}

// The index counts as an object beside its table, which gives 2 in the last case. The names become
// part of the test names, so they must be unique and hold only letters, digits or underscores.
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
    // The temporary connection ends with this statement, so the next line reads what reached the
    // file.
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
    // The temporary stream is closed at the semicolon, so all 4096 bytes are on disk before SQLite
    // looks for its header.
    std::ofstream(path) << std::string(4096, 'x');
    try {
        (void)kit::sqlite::readStamp(connect(path), failure);
        FAIL() << "read a stamp from a text file";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string(failure) + " \"" + path + "\": file is not a database");
    }
}

// The cases the program's own tests cannot reach by a setting: a name that is free, and a
// socket, which open(2) refuses outright.
TEST(DatabaseFile, AFreeNameGivesNoDescriptorAndASocketIsNamed)
{
    const TempDir dir;
    // A free name is reported by a negative descriptor, not by an exception.
    EXPECT_LT(kit::sqlite::openDatabaseFile(dir.file("free.db"), failure, "free.db").get(), 0);

    // Opening the stream creates the file with zero length, and an empty file must still be
    // accepted.
    std::ofstream(dir.file("plain.db")).flush();
    EXPECT_GE(kit::sqlite::openDatabaseFile(dir.file("plain.db"), failure, "plain.db").get(), 0);

    const std::string socketPath = dir.file("s.db");
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroing the struct and copying at most one byte less than the array keeps the path
    // terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket's name in the directory; nothing has to listen on it.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    try {
        (void)kit::sqlite::openDatabaseFile(socketPath, failure, "s.db");
        // Unlike FAIL, this does not return, so the listener is still closed below.
        ADD_FAILURE() << "opened a socket as a database";
    } catch (const std::exception& error) {
        // The message quotes the third argument, not the full path that was opened.
        EXPECT_EQ(std::string(error.what()),
                  std::string(failure) + " \"s.db\": it is a socket; name a regular file");
    }
    close(listener);
}

} // namespace
