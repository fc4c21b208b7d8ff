// RELP frames as they come from a server, in pieces of any size: the frames read, and where
// the bytes stop being RELP, must not depend on how the bytes were cut; a frame read is
// encoded back to the bytes that gave it.
//
// Input layout: one byte that seeds the cuts, then the server's bytes.
#include "savers/syslog/framing/RelpFrame.h"
#include "tests/fuzz/FuzzText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using savers::syslog::framing::RelpFrame;
using savers::syslog::framing::RelpReader;

struct Reading {
    std::vector<RelpFrame> frames;
    bool refused = false;
};

// Every frame of bytes, handed over in pieces whose sizes come from seed.
Reading read(const std::string& bytes, std::uint32_t seed)
{
    Reading reading;
    RelpReader reader;
    std::size_t at = 0;
    try {
        do {
            // A small generator of its own: the same seed cuts the same way.
            seed = seed * 1103515245U + 12345U;
            const std::size_t piece = seed == 0 ? bytes.size() : (seed >> 16U) % 17U;
            const std::size_t take = std::min(piece, bytes.size() - at);
            reader.add(bytes.data() + at, take);
            at += take;
            while (std::optional<RelpFrame> frame = reader.next()) {
                reading.frames.push_back(std::move(*frame));
            }
        } while (at < bytes.size());
    } catch (const std::runtime_error&) {
        reading.refused = true;
    }
    return reading;
}

bool same(const RelpFrame& one, const RelpFrame& other)
{
    return one.txnr == other.txnr && one.command == other.command && one.data == other.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string bytes = fuzz::text(data + 1, size - 1);
    const Reading whole = read(bytes, 0);
    const Reading cut = read(bytes, data[0] + 1U);
    // Cut into pieces, an error may come later than whole (at the piece that shows it), never
    // elsewhere: the frames before it are the same.
    if (whole.refused != cut.refused || whole.frames.size() != cut.frames.size()) {
        fuzz::fault("the frames read depend on how the bytes were cut: " +
                    std::to_string(whole.frames.size()) + (whole.refused ? " then refused" : "") +
                    " against " + std::to_string(cut.frames.size()) +
                    (cut.refused ? " then refused" : ""));
    }
    std::string encoded;
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        if (!same(whole.frames[i], cut.frames[i])) {
            fuzz::fault("frame " + std::to_string(i) + " depends on how the bytes were cut");
        }
        encoded += whole.frames[i].encode();
    }
    // The frames read are the input's start, as RELP writes them: read again, the same frames.
    const Reading again = read(encoded, 0);
    if (again.refused || again.frames.size() != whole.frames.size()) {
        fuzz::fault("a frame read does not read back from its own encoding");
    }
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        if (!same(whole.frames[i], again.frames[i])) {
            fuzz::fault("frame " + std::to_string(i) + " changes through its encoding");
        }
    }
    return 0;
}
