// The SQLite saver's Save of a 100-byte message, one durable transaction each: the plug-in
// loaded as the program loads it, into a database in a fresh folder of $TMPDIR (or the folder
// given), so that the figure is that file system's. Its floor, in turns with it: the same
// INSERT into a table of the same shape by hand with SQLite's API, WAL and synchronous=FULL,
// and the same write-back of the WAL after each commit.
//   build/benchmarks/sqlite_cost [folder] [saves]
#include "benchmarks/LoadSaver.h"
#include "src/loader/SaverLib.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using Clock = std::chrono::steady_clock;

const int defaultSaves = 200;
const std::size_t messageSize = 100;
const std::size_t ninetieth = 90;
const std::size_t percent = 100;

struct Spread {
    double min;
    double median;
    double ninetieth;
    double max;
};

Spread spreadOf(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    return {micros.front(), micros[micros.size() / 2], micros[micros.size() * ninetieth / percent],
            micros.back()};
}

void show(const char* label, const Spread& spread)
{
    std::cout << label << "min " << spread.min << " us, median " << spread.median
              << " us, 90th percentile " << spread.ninetieth << " us, max " << spread.max
              << " us\n";
}

// The floor: the saver's statement and write-back, without the saver around them.
class ByHand {
public:
    explicit ByHand(const std::string& path)
    {
        sqlite3* opened = nullptr;
        const int status = sqlite3_open(path.c_str(), &opened);
        db.reset(opened);
        if (status != SQLITE_OK) {
            fail("open");
        }
        run("PRAGMA journal_mode = WAL");
        run("PRAGMA synchronous = FULL");
        run("CREATE TABLE messages (id INTEGER PRIMARY KEY, time TEXT NOT NULL, importance TEXT "
            "NOT NULL CHECK (importance IN ('Low', 'Middle', 'High')), message TEXT NOT NULL)");
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "INSERT INTO messages (time, importance, message) VALUES "
                               "(?1, ?2, ?3)",
                               -1, &prepared, nullptr) != SQLITE_OK) {
            fail("prepare");
        }
        insert.reset(prepared);
    }

    void save(const std::string& time, const std::string& message)
    {
        sqlite3_bind_text(insert.get(), 1, time.data(), static_cast<int>(time.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert.get(), 2, "Middle", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get(), 3, message.data(), static_cast<int>(message.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            fail("insert");
        }
        sqlite3_reset(insert.get());
        sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }

private:
    void run(const char* sql)
    {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(sql);
        }
    }
    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::runtime_error("sqlite_cost: the floor's " + what + ": " +
                                 sqlite3_errmsg(db.get()));
    }

    struct CloseDb {
        void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3, CloseDb> db;
    std::unique_ptr<sqlite3_stmt, Finalize> insert; // declared after db: finalized first
};

void measure(const std::string& folder, int count)
{
    const std::unique_ptr<SaverLib> lib = loadSaver(SQLITE_SAVER_DIR, folder + "/messages.db");
    ByHand floor(folder + "/by-hand.db");
    const std::string message(messageSize, 'm');
    const std::string time = "2027-01-05T01:07:27.000000+00:00"; // the saver's stamp's size
    std::vector<double> saves;
    std::vector<double> byHand;
    const auto timed = [](const auto& call) {
        const auto start = Clock::now();
        call();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < count; ++i) {
        // The order turned round each time: neither always follows the other's syncs.
        if (i % 2 == 0) {
            saves.push_back(timed([&] { lib->Save(message, ISaver::Middle); }));
            byHand.push_back(timed([&] { floor.save(time, message); }));
        } else {
            byHand.push_back(timed([&] { floor.save(time, message); }));
            saves.push_back(timed([&] { lib->Save(message, ISaver::Middle); }));
        }
    }
    const Spread save = spreadOf(saves);
    const Spread hand = spreadOf(byHand);
    std::cout << "Save of a 100-byte message, " << count << " saves, in turns with the floor:\n";
    show("  Save:                            ", save);
    show("  the same INSERT and write-back:  ", hand);
    std::cout << "  ratio of the medians " << save.median / hand.median << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    try {
        const char* tmp = std::getenv("TMPDIR");
        const std::string parent = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
        const int count = argc > 2 ? std::max(std::atoi(argv[2]), 1) : defaultSaves;
        std::string pattern = parent + "/sqlite-cost.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "cannot make a folder in " << parent << '\n';
            return 1;
        }
        const std::string folder = fs::absolute(pattern).lexically_normal().string();
        try {
            measure(folder, count);
        } catch (...) {
            fs::remove_all(folder);
            throw;
        }
        fs::remove_all(folder);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
