// The journal saver's argument: the identifier, the user's fields and sync=.
#include "savers/journal/JournalArgument.h"
#include "tests/fuzz/FuzzText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace savers::journal; // the saver's classes under test

// Parses the bytes as one argument and checks only what parse() accepts; a std::runtime_error is a
// proper refusal and ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    try {
        const JournalArgument argument = JournalArgument::parse(text);
        for (const auto& field : argument.fields) {
            if (!isFieldName(field.first)) {
                fuzz::fault("the field name " + field.first + " was taken; journald drops it");
            }
            // A valid name is not enough: a user's field must not share its name with one the
            // saver writes itself.
            const auto& own = ownFields();
            if (std::find(own.begin(), own.end(), field.first) != own.end()) {
                fuzz::fault("the saver's own field " + field.first + " was taken from a user");
            }
        }
        // The text is built with its length, so a NUL byte inside the input reaches the parser and
        // can be looked for here.
        if (argument.identifier.empty() || argument.identifier.find('\n') != std::string::npos ||
            argument.identifier.find('\0') != std::string::npos) {
            fuzz::fault("an identifier the journal cannot hold was taken");
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
