#pragma once

#include <cstddef>
#include <string>

namespace app {

// The characters typed at the terminal on standard input, assembled from UTF-8 (bytes that
// are not UTF-8 come one by one, as Utf8 maps them), while it watches the descriptors that
// must be served before the next key. Reads one byte at a time, as libedit itself does: what
// follows the line that ends the dialogue stays with the terminal, for the shell.
class KeyReader {
public:
    // Descriptors that, once readable, come before the next key, in this order.
    struct Watched {
        int stop = -1;       // a stop request
        int signals = -1;    // the redraw signals
        int handedOver = -1; // the worker's lines
    };
    enum class Event { key, stop, signals, handedOver, ended, failed };

    explicit KeyReader(Watched watched);

    // Waits for what comes next, without waiting when a key is ready: for Event::key the
    // character. ended: the terminal gave its last key, or a read of it failed after the
    // keys before (readError() says why); failed: the wait itself failed, and nothing
    // could end it any more.
    Event next(wchar_t& character);

    [[nodiscard]] bool ended() const { return inputEnded; }
    // The errno of the read or wait that failed, 0 while none has.
    [[nodiscard]] int readError() const { return failedRead; }

private:
    void readByte();

    Watched watched;
    std::string bytes; // read from the terminal, not yet handed out
    std::size_t used = 0;
    bool inputEnded = false;
    int failedRead = 0;
};

} // namespace app
