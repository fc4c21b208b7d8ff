// The SQLite saver's Save of a 100-byte message, one durable transaction each: the plug-in
// loaded as the program loads it, into a database in a fresh folder of $TMPDIR (or the folder
// given), so that the figure is that file system's. Its floor, in turns with it: the same
// INSERT into a table of the same shape by hand with SQLite's API, WAL and synchronous=FULL,
// and the same write-back of the WAL after each commit.
//   build/benchmarks/sqlite_cost [folder] [saves]
#include "benchmarks/LoadSaver.h"
#include "benchmarks/Main.h"
#include "benchmarks/Rounds.h"
#include "benchmarks/ScratchFolder.h"
#include "src/loader/SaverLib.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

const int defaultSaves = 200;
const std::size_t messageSize = 100;
const std::size_t ninetiethShare = 90;

// The spread of times and their 90th percentile.
struct Figures {
    explicit Figures(const std::vector<double>& micros)
        : spread(bench::spreadOf(micros)), ninetieth(bench::percentileOf(micros, ninetiethShare))
    {
    }
    bench::Spread spread;
    double ninetieth;
};

void show(const char* label, const Figures& figures)
{
    std::cout << label << "min " << figures.spread.min << " us, median " << figures.spread.median
              << " us, 90th percentile " << figures.ninetieth << " us, max " << figures.spread.max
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
    for (int i = 0; i < count; ++i) {
        // The order turned round each time: neither always follows the other's syncs.
        if (i % 2 == 0) {
            saves.push_back(bench::microsecondsOf([&] { lib->Save(message, ISaver::Middle); }));
            byHand.push_back(bench::microsecondsOf([&] { floor.save(time, message); }));
        } else {
            byHand.push_back(bench::microsecondsOf([&] { floor.save(time, message); }));
            saves.push_back(bench::microsecondsOf([&] { lib->Save(message, ISaver::Middle); }));
        }
    }
    const Figures save(saves);
    const Figures hand(byHand);
    std::cout << "Save of a 100-byte message, " << count << " saves, in turns with the floor:\n";
    show("  Save:                            ", save);
    show("  the same INSERT and write-back:  ", hand);
    std::cout << "  ratio of the medians " << save.spread.median / hand.spread.median << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    return bench::exitStatusOf([&] {
        const char* tmp = std::getenv("TMPDIR");
        const std::string parent = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
        const int count = argc > 2 ? std::max(std::atoi(argv[2]), 1) : defaultSaves;
        const bench::ScratchFolder folder(parent, "sqlite-cost");
        measure(folder.path(), count);
        return 0;
    });
}
