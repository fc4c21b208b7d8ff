/*
 * Turns bytes from standard input into characters, one for each key event, and reports the watched
 * descriptors ahead of them. Bytes gather in a buffer until they decode to a character; used marks
 * how far they were handed out. After the input ends, the bytes left are still decoded before the
 * end is reported.
 */
#include "src/editor/KeyReader.h"

#include "kit/Utf8.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace app {

KeyReader::KeyReader(Watched watched) : watched(watched) {}

KeyReader::Event KeyReader::next(wchar_t& character)
{
    for (;;) {
        // Decoding moves a copy of used, so a key passed over for another event is still there at
        // the next call.
        std::size_t next = used;
        wchar_t decoded = 0;
        const bool ready = next < bytes.size() && Utf8::decode(bytes, next, inputEnded, decoded);
        if (!ready && inputEnded) {
            return Event::ended;
        }
        // With a key ready, poll skips the negative descriptor and doesn't wait: it just checks
        // the other three.
        std::array<pollfd, 4> fds = {{{ready ? -1 : STDIN_FILENO, POLLIN, 0},
                                      {watched.stop, POLLIN, 0},
                                      {watched.signals, POLLIN, 0},
                                      {watched.handedOver, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), ready ? 0 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Nothing could wake this wait any more: the input is over.
            failedRead = errno;
            inputEnded = true;
            return Event::failed;
        }
        if (fds[1].revents != 0) {
            return Event::stop;
        }
        if (fds[2].revents != 0) {
            return Event::signals;
        }
        if (fds[3].revents != 0) {
            return Event::handedOver;
        }
        if (fds[0].revents != 0) {
            readByte();
        } else if (ready) {
            used = next;
            character = decoded;
            return Event::key;
        }
    }
}

void KeyReader::readByte()
{
    if (used == bytes.size()) {
        bytes.clear();
        used = 0;
    }
    char byte = 0;
    // An interrupted read changes nothing, and next polls again.
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count > 0) {
        bytes += byte;
    } else if (count == 0) {
        inputEnded = true;
    } else if (errno != EINTR && errno != EAGAIN) {
        failedRead = errno;
        inputEnded = true;
    }
}

} // namespace app
