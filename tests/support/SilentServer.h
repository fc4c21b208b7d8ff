#pragma once

// A TCP listener on 127.0.0.1:port that takes connections (the kernel completes them) and
// never reads or answers.
class SilentServer {
public:
    explicit SilentServer(int port);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    SilentServer(SilentServer&&) = delete;
    SilentServer& operator=(SilentServer&&) = delete;

private:
    int fd;
};
