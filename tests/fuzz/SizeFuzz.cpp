// The size settings: spool_max= (the kit's spool, every network saver) and the NATS saver's
// max_bytes=, which must read a size alike: the same sizes taken, the same refused, and never
// a size of zero or less.
#include "kit/spool/SpoolSize.h"
#include "savers/nats/NatsDestination.h"
#include "tests/fuzz/FuzzText.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// value percent-encoded, so that it reaches the size parser as given.
std::string encoded(const std::string& value)
{
    std::string result;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z')) {
            result += c;
        } else {
            std::array<char, 4> hex{};
            std::snprintf(hex.data(), hex.size(), "%%%02X", byte);
            result += hex.data();
        }
    }
    return result;
}

std::optional<std::int64_t> spoolSize(const std::string& value)
{
    try {
        return kit::spool::parseSpoolSize(value);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> natsSize(const std::string& key, const std::string& value)
{
    try {
        const savers::nats::NatsDestination destination = savers::nats::NatsDestination::parse(
            "nats://127.0.0.1/app.messages?stream=APP&" + key + "=" + encoded(value));
        return key == "max_bytes" ? destination.maxBytes : destination.spool.maxBytes;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string shown(const std::optional<std::int64_t>& size)
{
    return size ? std::to_string(*size) : "refused";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string value = fuzz::text(data, size);
    if (value.empty()) {
        return 0; // an empty value is the settings' own refusal
    }
    const std::optional<std::int64_t> spool = spoolSize(value);
    const std::optional<std::int64_t> spoolMax = natsSize("spool_max", value);
    const std::optional<std::int64_t> maxBytes = natsSize("max_bytes", value);
    if ((spool && *spool <= 0) || (maxBytes && *maxBytes <= 0)) {
        fuzz::fault("the size " + value + " was taken as " + shown(spool) + " and " +
                    shown(maxBytes));
    }
    if (spool != spoolMax || spool != maxBytes) {
        fuzz::fault("the size " + value + " reads as " + shown(spool) + " (the spool's), " +
                    shown(spoolMax) + " (spool_max=) and " + shown(maxBytes) + " (max_bytes=)");
    }
    return 0;
}
