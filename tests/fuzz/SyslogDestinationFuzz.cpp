// The syslog saver's argument: a destination's form and its settings.
#include "savers/syslog/destination/Destination.h"
#include "tests/fuzz/FuzzText.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    using savers::syslog::destination::Destination;
    try {
        const Destination destination = Destination::parse(text);
        if (destination.text != text ||
            text.compare(0, destination.name().size(), destination.name()) != 0) {
            fuzz::fault("the destination's name is not the start of its text");
        }
        const bool unixPath = destination.kind == Destination::Kind::Unix;
        if (unixPath ? destination.path.empty() : destination.host.empty()) {
            fuzz::fault("a destination was taken with no host or path");
        }
        if (!unixPath && destination.port == 0) {
            fuzz::fault("a network destination was taken with port 0");
        }
        // A NUL in the host or path is refused where it reaches the system (kit::cString).
        // Its own name, without the settings, is a destination of the same kind.
        const Destination again = Destination::parse(destination.name());
        if (again.kind != destination.kind || again.host != destination.host ||
            again.port != destination.port || again.path != destination.path) {
            fuzz::fault("the destination's name reads as another destination");
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
