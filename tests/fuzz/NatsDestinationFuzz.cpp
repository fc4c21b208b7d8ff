// The NATS saver's argument: the servers, the subject and the settings.
#include "savers/nats/NatsDestination.h"
#include "tests/fuzz/FuzzText.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Feeds arbitrary text to the parser and checks what every accepted destination must hold: a
// server, a subject and limits in range. A std::runtime_error is a proper refusal; an exception of
// another type leaves the function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    try {
        const savers::nats::NatsDestination destination =
            savers::nats::NatsDestination::parse(text);
        if (destination.servers.empty() || destination.subject.empty()) {
            fuzz::fault("a destination was taken with no server or no subject");
        }
        // -1 is the one negative maxBytes let through, so 0 and -2 both fault.
        if (destination.maxBytes == 0 || destination.maxBytes < -1 ||
            destination.maxAgeSeconds < 0 || destination.replicas < 1) {
            fuzz::fault("a bound out of its range was taken");
        }
        static_cast<void>(destination.label());
    } catch (const std::runtime_error&) {
    }
    return 0;
}
