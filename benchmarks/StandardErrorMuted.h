#pragma once

// Sends standard error to /dev/null for its lifetime. Abandoning a save queue lists every
// message on standard error; a benchmark that abandons one on purpose does not want that.
class StandardErrorMuted {
public:
    StandardErrorMuted();
    ~StandardErrorMuted();
    StandardErrorMuted(const StandardErrorMuted&) = delete;
    StandardErrorMuted& operator=(const StandardErrorMuted&) = delete;
    StandardErrorMuted(StandardErrorMuted&&) = delete;
    StandardErrorMuted& operator=(StandardErrorMuted&&) = delete;

private:
    int saved;
};
