// The settings after a destination's "?", as every network saver reads them
// (kit::net::parseSettings), and the split they are built on.
#include "kit/net/Settings.h"
#include "tests/fuzz/FuzzText.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Holds the input to two properties in turn. Splitting must lose nothing, for either separator;
// then whatever parseSettings accepts must have non-empty keys and values, no NUL in a value and
// no key twice. The split runs outside the try, so even a std::runtime_error from it is not taken
// as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string query = fuzz::text(data, size);
    for (const char separator : {'&', ','}) {
        const std::vector<std::string> pieces = kit::net::split(query, separator);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Empty pieces count: "a&&b" joins back only if split gives "a", "" and "b".
            joined += (i == 0 ? "" : std::string(1, separator)) + pieces[i];
        }
        if (joined != query) {
            fuzz::fault("split and joined again, the text changed");
        }
    }
    try {
        const std::vector<kit::net::Setting> settings = kit::net::parseSettings(query);
        std::set<std::string> keys;
        for (const kit::net::Setting& setting : settings) {
            if (setting.key.empty() || setting.value.empty()) {
                fuzz::fault("a setting with an empty key or value was taken");
            }
            if (setting.value.find('\0') != std::string::npos) {
                fuzz::fault("a value holding a NUL was taken");
            }
            // insert gives false in second when the key is already in the set.
            if (!keys.insert(setting.key).second) {
                fuzz::fault("the key " + setting.key + " was taken twice");
            }
        }
    } catch (const std::runtime_error&) {
        // a refusal is an answer
    }
    return 0;
}
