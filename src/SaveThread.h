#pragma once

#include "ErrorOutput.h"
#include "ISaveThread.h"
#include "SaverLib.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The save queue: messages wait here in order until the worker thread has handed each one to
// the saver. A failed delivery is reported, paused for and retried in place.
class SaveThread : public ISaveThread {
public:
    static constexpr std::chrono::milliseconds pollInterval{100};
    static constexpr std::chrono::milliseconds failurePause{500};
    // Attempts the head message gets once the stop has begun, before the drain gives up.
    static constexpr int stopAttempts = 5;

    // Starts the worker. Throws std::system_error when the thread cannot be started.
    // errorsToTerminal: standard error is a terminal, so it may show how many messages the
    // stop still waits for.
    // handOver: see ErrorOutput.
    explicit SaveThread(SaverLib& lib, bool errorsToTerminal = false,
                        LineHandOver* handOver = nullptr);
    // Stops as stop() does, if that has not happened yet.
    ~SaveThread() override;

    SaveThread(const SaveThread&) = delete;
    SaveThread& operator=(const SaveThread&) = delete;
    SaveThread(SaveThread&&) = delete;
    SaveThread& operator=(SaveThread&&) = delete;

    void save(const std::string& message, ISaver::ImportanceMessage importance) override;

    // Delivers everything still queued, then ends the worker; blocks until then. The drain
    // gives up when the head fails stopAttempts times in a row, or as soon as giveUpNow
    // (called on the worker thread) says so; each message it gives up on is written to
    // standard error. Returns true when every message was delivered; later calls only
    // repeat that answer.
    bool stop(std::function<bool()> giveUpNow = {});

    // The worker loop; runs on the worker thread only.
    void SaveThreadMethod();

private:
    struct Msg {
        std::string text;
        ISaver::ImportanceMessage importance;
    };

    bool deliver(const Msg& message);
    void abandonPending();

    SaverLib& lib;
    std::list<Msg> queue;
    std::mutex mutex;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    // Set by stop() under the mutex, before running is cleared.
    std::function<bool()> giveUp;
    ErrorOutput errors;
    // Written by the worker only, read after it has been joined.
    std::size_t unsaved = 0;
};
