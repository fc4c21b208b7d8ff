// libFuzzer target for the input path: arbitrary bytes go through InputBuffer and UserInput
// into a recording queue, and what is queued and printed must match the dialogue's model.
//
// Input layout: three header bytes, then the bytes standard input delivers.
//   [0] base importance, modulo 3
//   [1] read size: small inputs arrive in records of 1 + ([1] % 64) bytes, so that lines
//       are split across reads as on a pipe or a terminal
//   [2] stretch: from 0xF0 on, (1 + [2] % 16) * 8192 extra copies of the first input byte
//       in front, so that a line can outgrow the input buffer's read size; rarely, as such
//       inputs are slow
#include "include/app/ISaver.h"
#include "src/console/InputBuffer.h"
#include "src/console/UserInput.h"
#include "tests/fuzz/DialogueModel.h"
#include "tests/support/RecordingQueue.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

const std::size_t headerSize = 3;
// Inputs up to this size arrive in records; larger ones as one file, read in full chunks.
const std::size_t recordedLimit = std::size_t{16} * 1024;
// Few enough records that all of them fit in the socket's buffer before anyone reads.
const std::size_t maxRecords = 32;
const std::uint8_t stretchFrom = 0xF0;
const std::size_t stretchUnit = 8192;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::abort();
}

// One file descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&&) = delete;
    Fd& operator=(Fd&&) = delete;

    [[nodiscard]] int get() const { return fd; }

private:
    int fd;
};

void writeAll(int fd, const char* data, std::size_t size)
{
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        fail("write");
    }
}

// A readable descriptor holding input, ending after it: each write to a sequenced-packet
// socket is read back as a record of its own, so the reads split where recordSize says.
int feed(const std::string& input, std::size_t recordSize)
{
    if (input.size() > recordedLimit) {
        const int file = memfd_create("input", MFD_CLOEXEC);
        if (file < 0) {
            fail("memfd_create");
        }
        writeAll(file, input.data(), input.size());
        if (lseek(file, 0, SEEK_SET) != 0) {
            fail("lseek");
        }
        return file;
    }
    std::array<int, 2> ends = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends.data()) != 0) {
        fail("socketpair");
    }
    const Fd writer(ends[1]);
    const std::size_t size = std::max(recordSize, (input.size() + maxRecords - 1) / maxRecords);
    for (std::size_t at = 0; at < input.size(); at += size) {
        writeAll(writer.get(), input.data() + at, std::min(size, input.size() - at));
    }
    return ends[0]; // the writer's close is the end of input
}

void report(const std::string& what, const std::string& expected, const std::string& actual)
{
    std::fprintf(stderr,
                 "The dialogue disagrees with the model on %s.\nexpected (%zu bytes):\n%s\n"
                 "actual (%zu bytes):\n%s\n",
                 what.c_str(), expected.size(), expected.c_str(), actual.size(), actual.c_str());
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t header[headerSize] = {0, 0, 0};
    std::copy(data, data + std::min(size, headerSize), header);
    const auto base = static_cast<ISaver::ImportanceMessage>(header[0] % 3);
    const std::size_t recordSize = 1 + header[1] % 64;
    std::string input(reinterpret_cast<const char*>(data) + std::min(size, headerSize),
                      reinterpret_cast<const char*>(data) + size);
    if (!input.empty() && header[2] >= stretchFrom) {
        input.insert(input.begin(), (1 + header[2] % 16) * stretchUnit, input.front());
    }

    RecordingQueue queue;
    std::ostringstream out;
    {
        const Fd reader(feed(input, recordSize));
        InputBuffer buffer(reader.get(), -1, out);
        std::istream in(&buffer);
        UserInput(queue, base, in, out).start();
    }

    const Dialogue expected = expectedDialogue(input, ISaver::ImportanceMessageToString(base));
    if (out.str() != expected.out) {
        report("the output", expected.out, out.str());
        std::abort();
    }
    if (queue.saved != expected.saved) {
        report("the queued messages", joined(expected.saved), joined(queue.saved));
        std::abort();
    }
    return 0;
}
