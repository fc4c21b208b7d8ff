#pragma once

#include "SpoolSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace natssaver {

// What the saver's argument names: nats://HOST[:PORT][,HOST[:PORT]...]/SUBJECT or tls://...,
// optionally followed by ?KEY=VALUE&... settings. NATS URLs have no path, so the form is read
// here and libnats gets only the server list.
struct NatsDestination {
    static constexpr int defaultPort = 4222;

    bool tls = false;
    std::vector<std::string> servers; // "nats://127.0.0.1:4222", "tls://[::1]:4222", ...
    std::string subject;

    std::string stream;
    int replicas = 1;
    std::int64_t maxBytes = -1;     // -1: no limit
    std::int64_t maxAgeSeconds = 0; // 0: no limit
    std::string ca;
    std::string name;
    std::string cert;
    std::string key;
    std::string creds;
    kit::spool::SpoolSettings spool;

    // Throws std::runtime_error saying what is wrong and which forms are taken. A user,
    // password or token in the argument is refused: it would show in ps.
    static NatsDestination parse(const std::string& text);

    // The destination without its settings, for the lines that name it.
    [[nodiscard]] std::string label() const;
};

// True when subject, which has no wildcards, is captured by pattern ("ev.*", "ev.>", "ev.a").
bool subjectMatches(const std::string& pattern, const std::string& subject);

} // namespace natssaver
