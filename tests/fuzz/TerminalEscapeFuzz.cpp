// The escape every error line goes through on its way to a terminal (ErrorOutput::shown): a
// server's text, a certificate's names, a setting's value. Nothing of it may reach the
// terminal as a control: no C0 byte but the tab, no DEL, no C1 control in UTF-8, no byte
// that is no character.
//
// Input layout: [0] the terminal's width in columns, then the text.
#include "kit/Utf8.h"
#include "src/console/ErrorOutput.h"
#include "tests/fuzz/FuzzText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace app; // the program's classes under test

// The checks read the escape's output as UTF-8: the character set it is read in is the
// environment's, made a UTF-8 one here whatever the machine's is.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    setenv("LC_ALL", "C.UTF-8", 1); // NOLINT(concurrency-mt-unsafe): before any thread
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t columns = data[0];
    const std::string text = fuzz::text(data + 1, size - 1);
    for (const ErrorOutput::Target target :
         {ErrorOutput::Target::terminal, ErrorOutput::Target::vt100}) {
        const ErrorOutput output(target);
        const ErrorOutput::Shown shown = output.shown(text, columns);
        if (shown.rows == 0) {
            fuzz::fault("a line shown on no row");
        }
        const std::string& escaped = shown.text;
        for (std::size_t at = 0; at < escaped.size();) {
            const auto byte = static_cast<unsigned char>(escaped[at]);
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                fuzz::fault("a control byte reached the terminal");
            }
            const std::size_t length = Utf8::validLength(escaped, at);
            if (length == 0) {
                fuzz::fault("a byte that is no character reached the terminal");
            }
            if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(escaped[at + 1]) < 0xa0) {
                fuzz::fault("a C1 control reached the terminal");
            }
            at += length;
        }
    }
    return 0;
}
