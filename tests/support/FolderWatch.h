#pragma once

#include <chrono>
#include <functional>
#include <string>

// Waits for something to happen to the files of one folder (inotify), so that a test can
// wait for a line to arrive in a log without sleeping and polling.
class FolderWatch {
public:
    // Throws std::runtime_error when the folder cannot be watched.
    explicit FolderWatch(const std::string& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    FolderWatch(FolderWatch&&) = delete;
    FolderWatch& operator=(FolderWatch&&) = delete;

    // Checks done() now and after each change in the folder; false if it still does not hold
    // once limit has passed.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

private:
    int fd = -1;
};
