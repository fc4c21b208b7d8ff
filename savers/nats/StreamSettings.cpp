/*
 * Builds the configuration of a stream to create from the destination, and compares an existing
 * stream's configuration with the same destination. Creation and comparison convert alike, seconds
 * to nanoseconds and storage through storageOf, so both sides of a comparison are in the stream's
 * units. The text helpers write a value in a unit that divides it exactly, so two different limits
 * are not rounded to the same text in a refusal. No state is kept between calls.
 */
#include "savers/nats/StreamSettings.h"

#include <array>
#include <cstdint>
#include <utility>

namespace savers::nats {

namespace {

const std::int64_t nanosPerSecond = 1000000000;

// A size as the argument writes one: "2G", "1536K", "1000"; -1 is no limit.
std::string sizeText(std::int64_t bytes)
{
    if (bytes < 0) {
        return "no limit";
    }
    const std::int64_t kibi = 1024;
    const std::array<std::pair<std::int64_t, const char*>, 3> units = {
        {{kibi * kibi * kibi, "G"}, {kibi * kibi, "M"}, {kibi, "K"}}};
    for (const auto& [unit, name] : units) {
        // The largest unit that divides exactly wins: 1610612736 bytes is no whole number of G, so
        // it reads "1536M". Zero would divide by each unit and read "0G", so it falls through to a
        // plain "0".
        if (bytes != 0 && bytes % unit == 0) {
            return std::to_string(bytes / unit) + name;
        }
    }
    return std::to_string(bytes);
}

std::string ageText(std::int64_t nanoseconds)
{
    return nanoseconds <= 0 ? "no limit" : durationText(nanoseconds);
}

const char* storageText(jsStorageType storage)
{
    return storage == js_MemoryStorage ? "memory" : "file";
}

jsStorageType storageOf(NatsDestination::Storage storage)
{
    return storage == NatsDestination::Storage::Memory ? js_MemoryStorage : js_FileStorage;
}

} // namespace

std::string durationText(std::int64_t nanoseconds)
{
    const std::int64_t nanosPerMilli = 1000000;
    // Finer than a millisecond stays in nanoseconds: 1500000 leaves a remainder of 500000 and
    // reads "1500000ns".
    if (nanoseconds % nanosPerMilli != 0) {
        return std::to_string(nanoseconds) + "ns";
    }
    if (nanoseconds % nanosPerSecond != 0) {
        return std::to_string(nanoseconds / nanosPerMilli) + "ms";
    }
    const std::int64_t seconds = nanoseconds / nanosPerSecond;
    const std::int64_t minute = 60;
    const std::int64_t hour = 60 * minute;
    const std::int64_t day = 24 * hour;
    const std::array<std::pair<std::int64_t, const char*>, 3> units = {
        {{day, "d"}, {hour, "h"}, {minute, "m"}}};
    for (const auto& [unit, name] : units) {
        // 7200 seconds reads "2h" rather than "120m" because hours are tried first; 90 fits no
        // unit and reads "90s". Zero gets past both remainder tests above and ends as "0s".
        if (seconds != 0 && seconds % unit == 0) {
            return std::to_string(seconds / unit) + name;
        }
    }
    return std::to_string(seconds) + "s";
}

jsStreamConfig streamToMake(const NatsDestination& destination, const char** subjects)
{
    jsStreamConfig config;
    // Must come before the assignments: it sets the whole struct to the library's defaults, which
    // the fields not assigned below keep.
    jsStreamConfig_Init(&config);
    // Borrowed, not copied: destination.stream must stay alive and unchanged for as long as the
    // configuration is in use.
    config.Name = destination.stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = storageOf(destination.storage);
    config.Replicas = destination.replicas;
    config.MaxBytes = destination.maxBytes;
    config.MaxAge = destination.maxAgeSeconds * nanosPerSecond;
    config.Duplicates = destination.duplicateWindowSeconds * nanosPerSecond; // 0: the server's
    return config;
}

std::string streamRefusal(const jsStreamConfig& config, const NatsDestination& destination)
{
    const std::string stream =
        "the stream \"" + destination.stream + "\" on " + destination.label();
    // Tested whatever the argument names, and answered alone, since no matching setting would make
    // such a stream usable.
    if (config.NoAck) {
        return stream + " acknowledges no message (no_ack: true), and the saver counts a message "
                        "as saved only once the stream has acknowledged it: name another stream, "
                        "or make this one acknowledge (no_ack: false)";
    }
    std::string differences;
    // Collects each mismatch instead of stopping at the first, so one message can read "replicas=3
    // (the stream has 1), storage=file (the stream has memory)".
    const auto differs = [&differences](const std::string& asked, const std::string& has) {
        differences += (differences.empty() ? "" : ", ") + asked + " (the stream has " + has + ")";
    };
    const NatsDestination::Named& named = destination.named;
    // A setting the argument did not name is not compared, so a default in destination cannot
    // refuse an existing stream.
    if (named.replicas && config.Replicas != destination.replicas) {
        differs("replicas=" + std::to_string(destination.replicas),
                std::to_string(config.Replicas));
    }
    if (named.storage && config.Storage != storageOf(destination.storage)) {
        differs(std::string("storage=") + storageText(storageOf(destination.storage)),
                storageText(config.Storage));
    }
    if (named.maxBytes && config.MaxBytes != destination.maxBytes) {
        differs("max_bytes=" + sizeText(destination.maxBytes), sizeText(config.MaxBytes));
    }
    if (named.maxAge && config.MaxAge != destination.maxAgeSeconds * nanosPerSecond) {
        differs("max_age=" + ageText(destination.maxAgeSeconds * nanosPerSecond),
                ageText(config.MaxAge));
    }
    if (named.duplicateWindow &&
        config.Duplicates != destination.duplicateWindowSeconds * nanosPerSecond) {
        differs("duplicate_window=" +
                    durationText(destination.duplicateWindowSeconds * nanosPerSecond),
                ageText(config.Duplicates));
    }
    if (differences.empty()) {
        return {};
    }
    return stream + " exists, but not as the argument asks: " + differences +
           "; give the stream's own values, leave the settings out to take the stream as it is, "
           "or name another stream";
}

std::string streamSummary(const jsStreamConfig& config)
{
    return std::to_string(config.Replicas) + (config.Replicas == 1 ? " replica, " : " replicas, ") +
           storageText(config.Storage) + " storage, duplicate window " + ageText(config.Duplicates);
}

} // namespace savers::nats
