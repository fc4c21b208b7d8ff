// The spool's rows read back: a spool is a file on disk, which anything may have written or
// damaged. One row of the input's making goes into a spool beside a good one, the spool is
// read as the sender reads it, and each message it hands out must be one a saver could send.
//
// Input layout: [0] how each column is stored (bits: time_us as text, importance as text,
// message_id as a blob, message as text), [1..8] time_us, [9] importance, [10] the
// identifier's length, then the identifier, then the message.
#include "kit/spool/IForwarder.h"
#include "kit/spool/Spool.h"
#include "kit/spool/SpoolLock.h"
#include "tests/fuzz/FuzzText.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const std::string destination = "fuzz://spool";

// One spool for the whole run, in a folder of its own that goes with the process; in memory
// where /dev/shm is there, as each run's durable writes would otherwise wait for a disk.
struct Place {
    std::string folder;
    std::string file;
    Place()
    {
        struct stat shm {};
        std::string pattern =
            (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") +
            std::string("/spool-fuzz-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            fuzz::fault("no folder for the spool");
        }
        folder = pattern;
        file = folder + "/spool.db";
    }
    ~Place()
    {
        for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
            unlink((file + suffix).c_str());
        }
        rmdir(folder.c_str());
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place(Place&&) = delete;
    Place& operator=(Place&&) = delete;
};

Place& place()
{
    static Place instance;
    return instance;
}

struct Database {
    sqlite3* handle = nullptr;
    explicit Database(const std::string& file)
    {
        if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) {
            fuzz::fault("cannot open the spool with SQLite");
        }
    }
    ~Database() { sqlite3_close(handle); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) = delete;
    Database& operator=(Database&&) = delete;
};

void bind(sqlite3_stmt* statement, int index, bool asText, const std::string& bytes)
{
    if (asText) {
        sqlite3_bind_text(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t header = 11;
    if (size < header) {
        return 0;
    }
    const unsigned layout = data[0];
    std::int64_t timeUs = 0;
    std::memcpy(&timeUs, data + 1, sizeof timeUs);
    const auto importance = static_cast<std::int8_t>(data[9]);
    const std::size_t idLength = std::min<std::size_t>(data[10], size - header);
    const std::string identifier = fuzz::text(data + header, idLength);
    const std::string message = fuzz::text(data + header + idLength, size - header - idLength);

    const Place& where = place();
    kit::spool::SpoolLock lock(where.file);
    // Made (or opened) as the saver makes it, then emptied and given the row.
    {
        kit::spool::Spool spool(where.file, lock.path(), destination,
                                kit::spool::Spool::Side::Saver);
        Database raw(lock.path());
        sqlite3_exec(raw.handle, "DELETE FROM waiting", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(raw.handle,
                           "INSERT INTO waiting (time_us, importance, message, message_id) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           -1, &insert, nullptr);
        if ((layout & 1U) != 0) {
            bind(insert, 1, true, std::to_string(timeUs) + "x");
        } else {
            sqlite3_bind_int64(insert, 1, timeUs);
        }
        if ((layout & 2U) != 0) {
            bind(insert, 2, true, message.substr(0, 3));
        } else {
            sqlite3_bind_int(insert, 2, importance);
        }
        bind(insert, 3, (layout & 8U) != 0, message);
        bind(insert, 4, (layout & 4U) == 0, identifier);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
        spool.add("good", ISaver::High, kit::spool::Spool::Clock::now());
    }
    kit::spool::Spool sender(where.file, lock.path(), destination, kit::spool::Spool::Side::Sender);
    // Read twice, as the sender tries again: a row refused once must not break the next read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            kit::spool::Window window;
            window.messages = 4;
            for (const kit::spool::Spooled& entry : sender.after(0, window)) {
                if (entry.importance != ISaver::Low && entry.importance != ISaver::Middle &&
                    entry.importance != ISaver::High) {
                    fuzz::fault("a message of no importance was read from the spool");
                }
            }
            static_cast<void>(sender.all());
            static_cast<void>(sender.count());
            static_cast<void>(sender.bytes());
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
