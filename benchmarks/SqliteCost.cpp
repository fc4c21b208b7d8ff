// The SQLite saver's Save of a 100-byte message, one durable transaction each: the plug-in
// loaded as the program loads it, into a database in a fresh folder of $TMPDIR (or the folder
// given), so that the figure is that file system's.
//   build/benchmarks/sqlite_cost [folder] [saves]
#include "benchmarks/LoadSaver.h"
#include "src/loader/SaverLib.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using Clock = std::chrono::steady_clock;

const int defaultSaves = 200;
const std::size_t messageSize = 100;
const std::size_t ninetieth = 90;
const std::size_t percent = 100;

void measure(const std::string& folder, int count)
{
    const std::unique_ptr<SaverLib> lib = loadSaver(SQLITE_SAVER_DIR, folder + "/messages.db");
    const std::string message(messageSize, 'm');
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        lib->Save(message, ISaver::Middle);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::cout << "Save of a 100-byte message, " << count << " saves: min " << micros.front()
              << " us, median " << micros[micros.size() / 2] << " us, 90th percentile "
              << micros[micros.size() * ninetieth / percent] << " us, max " << micros.back()
              << " us\n";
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
