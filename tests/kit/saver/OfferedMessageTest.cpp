// What a saver keeps of a failed message while the program offers it again.
#include "kit/saver/OfferedMessage.h"

#include "include/app/ISaver.h"
#include "kit/MessageId.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What one saver keeps beside the shared record: here, which offer began the attempt.
struct Marker {
    int step = -1;
};

constexpr ISaver::ImportanceMessage Low = ISaver::Low;
constexpr ISaver::ImportanceMessage High = ISaver::High;

struct Offer {
    std::string text;
    ISaver::ImportanceMessage importance;
    bool saved; // the Save returned; otherwise it failed after the message left
    int sameAs; // the earlier offer whose attempt this one carries on; -1 for a new message
};

struct MemoryCase {
    const char* name;
    std::vector<Offer> offers;
};

// A retry must carry the first attempt's identifier, time and sent flag, so that a destination
// that took the message before the failure keeps one copy; anything else is a new message, and
// so is the same text once it was saved.
TEST(OfferedMessage, AFailedMessageOfferedAgainKeepsItsFirstAttemptAndNothingElseDoes)
{
    const std::vector<MemoryCase> cases = {
        {"the same message again", {{"disk", Low, false, -1}, {"disk", Low, true, 0}}},
        {"again and again",
         {{"disk", High, false, -1}, {"disk", High, false, 0}, {"disk", High, true, 0}}},
        {"another importance", {{"disk", Low, false, -1}, {"disk", High, true, -1}}},
        {"another text", {{"disk", Low, false, -1}, {"disks", Low, true, -1}}},
        {"a text that differs past a NUL", {{"a\0b"s, Low, false, -1}, {"a\0c"s, Low, true, -1}}},
        {"an empty text again", {{"", Low, false, -1}, {"", Low, true, 0}}},
        {"the same text once saved", {{"disk", Low, true, -1}, {"disk", Low, true, -1}}},
        {"a message that another replaced",
         {{"disk", Low, false, -1}, {"other", Low, false, -1}, {"disk", Low, true, -1}}},
        {"the replacing message again",
         {{"disk", Low, false, -1}, {"other", Low, false, -1}, {"other", Low, true, 1}}},
    };
    const auto start = std::chrono::system_clock::now();
    for (const MemoryCase& memoryCase : cases) {
        SCOPED_TRACE(memoryCase.name);
        kit::OfferedMessage<Marker> offered;
        std::vector<kit::MessageId> ids;
        for (std::size_t index = 0; index < memoryCase.offers.size(); ++index) {
            SCOPED_TRACE("offer " + std::to_string(index));
            const Offer& offer = memoryCase.offers[index];
            // Each offer a second after the one before: a kept time is told from a new one.
            const auto now = start + std::chrono::seconds(index);
            auto& attempt = offered.offer(offer.text, offer.importance, now);
            ids.push_back(attempt.message.id);
            EXPECT_EQ(attempt.message.text, offer.text);
            EXPECT_EQ(attempt.message.importance, offer.importance);
            EXPECT_EQ(attempt.message.origin.processId, static_cast<long>(getpid()));
            if (offer.sameAs < 0) {
                EXPECT_EQ(attempt.message.firstTry, now);
                EXPECT_FALSE(attempt.sent);
                EXPECT_EQ(attempt.extra.step, -1);
                for (std::size_t earlier = 0; earlier < index; ++earlier) {
                    EXPECT_FALSE(ids[earlier] == attempt.message.id) << "offer " << earlier;
                }
            } else {
                const auto first = static_cast<std::size_t>(offer.sameAs);
                EXPECT_EQ(attempt.message.firstTry, start + std::chrono::seconds(first));
                EXPECT_EQ(attempt.message.id, ids[first]);
                EXPECT_TRUE(attempt.sent);
                EXPECT_EQ(attempt.extra.step, offer.sameAs);
            }
            if (offer.saved) {
                offered.saved();
                continue;
            }
            // The attempt left before it failed: the retry must know it may be stored.
            attempt.sent = true;
            if (attempt.extra.step < 0) {
                attempt.extra.step = static_cast<int>(index);
            }
        }
    }
}

} // namespace
