// What only the savers share: the size settings.
#include "kit/saver/Size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- A size setting ----

struct SizeCase {
    std::string value;
    std::int64_t bytes; // 0: refused, with words of refusal
    // Left empty by the accepted rows, whose `bytes` is compared instead.
    const char* refusal = "";
};

// Every size setting of every saver reads the same forms: what one accepts the others do, and
// no value wraps round to a smaller size.
TEST(Size, ReadsOneFormForEverySettingAndRefusesWhatOverflows)
{
    const char* const notASize = "is not a size: give a whole number";
    const char* const tooLarge = "is too large: a size is at most";
    // The G rows sit on the 64-bit edge: 8589934591G is 2^63 - 2^30 and fits, while 8589934592G is
    // 2^63, one more than INT64_MAX. 17179869185G is 2^64 + 2^30, which would wrap to a plausible
    // 1G, so looking for a negative product would not catch it.
    const std::vector<SizeCase> cases = {
        {"1", 1},
        {"4096", 4096},
        {"64K", 65536},
        {"64k", 65536},
        {"512M", 512LL << 20},
        {"8g", 8LL << 30},
        {"8G", 8LL << 30},
        {"0001K", 1024},
        {"9223372036854775807", INT64_MAX},
        {"8589934591G", 8589934591LL << 30},
        {"", 0, notASize},
        {"K", 0, notASize},
        {"1T", 0, notASize},
        {"1.5G", 0, notASize},
        {"-1", 0, notASize},
        {"+1", 0, notASize},
        {" 1", 0, notASize},
        {"1 ", 0, notASize},
        {"1GB", 0, notASize},
        {"1KG", 0, notASize},
        {"0", 0, "=0 is not a size: it must be more than 0"},
        {"0G", 0, "must be more than 0"},
        {"9223372036854775808", 0, tooLarge},
        {"8589934592G", 0, tooLarge},
        {"9000000000G", 0, tooLarge},
        {"17179869185G", 0, tooLarge},
        {"99999999999999999999", 0, tooLarge},
        {"9007199254740992K", 0, tooLarge},
    };
    // Two keys run through the same rows, so neither the result nor the wording may depend on one
    // key.
    for (const char* key : {"spool_max", "max_bytes"}) {
        for (const SizeCase& size : cases) {
            const std::string setting = std::string(key) + "=" + size.value;
            SCOPED_TRACE(setting);
            // Zero can mark a refusal because no accepted size is 0.
            if (size.bytes != 0) {
                EXPECT_EQ(kit::parseSize(key, size.value), size.bytes);
                continue;
            }
            try {
                kit::parseSize(key, size.value);
                // Records the failure without throwing, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                const std::string text = error.what();
                // With position 0, rfind matches only at the start: the line must open with the
                // key and the value as given, such as "max_bytes=1T ".
                EXPECT_EQ(text.rfind(setting + " ", 0), 0U) << text;
                EXPECT_NE(text.find(size.refusal), std::string::npos) << text;
            }
        }
    }
}

} // namespace
