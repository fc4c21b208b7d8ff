// What the default saver's Save costs for one long line, beside its floor: the same bytes
// written with write(2) and made durable with fdatasync(2) by hand. The two alternate within
// each round, in turns as to which goes first, and each starts from an empty file that is on
// the disk already, so that both pay the same block allocation. Then the escape alone, per
// byte, for three kinds of text, and the scan that finds a text needs no escape: what the Save
// of such a text pays beside its write, since the text then goes out from its own block.
//
//     line_bench [FOLDER [ROUNDS]]
//
// FOLDER is where the files go (default: the working directory; a tmpfs would make the
// fdatasync free). Exit status 1 when the Save's median is above 1.3 times the floor's.
#include "benchmarks/LoadSaver.h"
#include "benchmarks/ScratchFolder.h"
#include "include/app/ISaver.h"
#include "savers/file/Escape.h"
#include "src/loader/SaverLib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t lineSize = std::size_t{10} << 20;
constexpr double target = 1.3;
constexpr int escapeRuns = 15;
constexpr std::size_t tabEvery = 64;
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
constexpr double nanosPerMilli = 1e6;
constexpr std::size_t spreadSize = 128;

[[noreturn]] void failWith(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Letters, digits and blanks: a text that the escape keeps as it is.
std::string plainText(std::size_t size)
{
    const std::string alphabet = "The quick brown fox jumps over the lazy dog 0123456789. ";
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        text += alphabet[text.size() % alphabet.size()];
    }
    return text;
}

// Accented letters and CJK among ASCII: valid UTF-8, kept as it is.
std::string utf8Text(std::size_t size)
{
    const std::string words = "Gr\xc3\xbc\xc3\x9f"
                              "e \xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9 ";
    std::string text;
    text.reserve(size + words.size());
    while (text.size() < size) {
        text += words;
    }
    return text;
}

// A tab every 64 bytes, as in tabular text: short runs between escapes.
std::string tabbedText(std::size_t size)
{
    std::string text = plainText(size);
    for (std::size_t at = tabEvery - 1; at < text.size(); at += tabEvery) {
        text[at] = '\t';
    }
    return text;
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(const std::vector<double>& values)
{
    std::array<char, spreadSize> text{};
    std::snprintf(text.data(), text.size(), "median %.2f ms (min %.2f, max %.2f)", median(values),
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text.data();
}

// Empties the file and makes that durable, untimed, so that the next round starts alike.
void empty(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || fsync(fd) != 0) {
        failWith("cannot empty " + path);
    }
    close(fd);
}

// The floor: one open file, the whole line written, then fdatasync.
class ByHand {
public:
    explicit ByHand(const std::string& path)
        : fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, ownerOnly))
    {
        if (fd < 0) {
            failWith("cannot open " + path);
        }
    }
    ~ByHand() { close(fd); }
    ByHand(const ByHand&) = delete;
    ByHand& operator=(const ByHand&) = delete;
    ByHand(ByHand&&) = delete;
    ByHand& operator=(ByHand&&) = delete;

    void append(const std::string& line) const
    {
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t count = write(fd, line.data() + written, line.size() - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                failWith("cannot write");
            }
            written += static_cast<std::size_t>(count);
        }
        if (fdatasync(fd) != 0) {
            failWith("cannot sync");
        }
    }

private:
    int fd;
};

// The time of a 10 MiB line through the saver and by hand; returns whether the target holds.
bool compareWithFloor(const std::string& folder, int rounds)
{
    const std::string logPath = folder + "/saver.log";
    const std::string floorPath = folder + "/floor.log";
    const std::string text = plainText(lineSize);
    // What the saver writes for it: the time stamp, the importance, the text as it is.
    const std::string line = "2026-12-23 12:00:00.000 Middle " + text + '\n';
    const std::unique_ptr<SaverLib> saver = loadSaver(FILE_SAVER_DIR, logPath);
    const ByHand byHand(floorPath);

    std::vector<double> saves;
    std::vector<double> floors;
    std::vector<double> ratios;
    const std::function<void()> timeSave = [&] {
        const Clock::time_point start = Clock::now();
        saver->Save(text, ISaver::Middle);
        saves.push_back(millisSince(start));
        empty(logPath);
    };
    const std::function<void()> timeFloor = [&] {
        const Clock::time_point start = Clock::now();
        byHand.append(line);
        floors.push_back(millisSince(start));
        empty(floorPath);
    };
    // The first of each settles the allocator and the file system; it is not counted.
    timeSave();
    timeFloor();
    saves.clear();
    floors.clear();
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            timeSave();
            timeFloor();
        } else {
            timeFloor();
            timeSave();
        }
        ratios.push_back(saves.back() / floors.back());
    }
    const double ratio = median(saves) / median(floors);
    std::printf("10 MiB line, %d rounds, in %s\n", rounds, folder.c_str());
    std::printf("  file saver's Save:        %s\n", spread(saves).c_str());
    std::printf("  write + fdatasync by hand: %s\n", spread(floors).c_str());
    std::printf("  Save / floor: %.2f of the medians, %.2f the median of the rounds' ratios "
                "(target <= %.1f): %s\n",
                ratio, median(ratios), target, ratio <= target ? "met" : "MISSED");
    return ratio <= target;
}

void timeEscape(const char* name, const std::string& text)
{
    std::vector<double> runs;
    std::size_t size = 0;
    for (int run = 0; run < escapeRuns; ++run) {
        const Clock::time_point start = Clock::now();
        const std::string line = savers::file::escapeText(text, {}, "\n");
        runs.push_back(millisSince(start));
        size = line.size();
    }
    std::printf("  %-36s %.3f ns a byte (%s, %zu bytes out)\n", name,
                median(runs) * nanosPerMilli / static_cast<double>(text.size()),
                spread(runs).c_str(), size);
}

// The scan alone, on a text that needs no escape: it reads the whole text.
void timeCheck(const std::string& text)
{
    std::vector<double> runs;
    bool kept = true;
    for (int run = 0; run < escapeRuns; ++run) {
        const Clock::time_point start = Clock::now();
        kept = savers::file::keptAsIs(text) && kept;
        runs.push_back(millisSince(start));
    }
    if (!kept) {
        throw std::logic_error("the plain text was judged to need an escape");
    }
    std::printf("the check that a text needs no escape, 10 MiB of plain ASCII:\n");
    std::printf("  %-36s %.3f ns a byte (%s)\n", "scan alone",
                median(runs) * nanosPerMilli / static_cast<double>(text.size()),
                spread(runs).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string parent = argc > 1 ? argv[1] : ".";
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 31;
        bool met = false;
        {
            const bench::ScratchFolder folder(parent, "line-bench");
            met = compareWithFloor(folder.path(), rounds);
        }

        std::printf("escape alone, the line built at its exact size, 10 MiB:\n");
        timeEscape("plain ASCII", plainText(lineSize));
        timeEscape("UTF-8 words among ASCII", utf8Text(lineSize));
        timeEscape("plain ASCII, a tab every 64 bytes", tabbedText(lineSize));
        timeCheck(plainText(lineSize));
        return met ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "line_bench: %s\n", e.what());
        return 2;
    }
}
