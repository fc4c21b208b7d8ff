#pragma once

#include "kit/saver/SettingTable.h"
#include "kit/spool/SpoolSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace savers::nats {

// What the saver's argument names: nats://HOST[:PORT][,HOST[:PORT]...]/SUBJECT or tls://...,
// optionally followed by ?KEY=VALUE&... settings. NATS URLs have no path, so the form is read
// here and libnats gets only the server list.
struct NatsDestination {
    static constexpr int defaultPort = 4222;

    bool tls = false;
    std::vector<std::string> servers; // "nats://127.0.0.1:4222", "tls://[::1]:4222", ...
    std::string subject;

    enum class Storage { File, Memory };

    std::string stream;
    int replicas = 1;
    std::int64_t maxBytes = -1;     // -1: no limit
    std::int64_t maxAgeSeconds = 0; // 0: no limit
    Storage storage = Storage::File;
    std::int64_t duplicateWindowSeconds = 0; // 0: the server's own, two minutes
    // Which of the stream's settings the argument gives: an existing stream must have those,
    // and is taken as it is in the others.
    struct Named {
        bool replicas = false;
        bool maxBytes = false;
        bool maxAge = false;
        bool storage = false;
        bool duplicateWindow = false;
        [[nodiscard]] bool any() const
        {
            return replicas || maxBytes || maxAge || storage || duplicateWindow;
        }
    } named;
    std::string ca;
    std::string name;
    std::string cert;
    std::string key;
    // One way to log in at most, each secret in a file of its own (never in the argument).
    std::string creds; // a credentials file: the user's JWT and NKey seed
    std::string user;  // with passwordFile
    std::string passwordFile;
    std::string tokenFile;
    std::string nkey; // a user's NKey seed file
    kit::spool::SpoolSettings spool;

    // Throws std::runtime_error saying what is wrong and which forms are taken. A user,
    // password or token in the argument is refused: it would show in ps.
    static NatsDestination parse(const std::string& text);
    // The settings' rows, the TLS ones in the group "tls": what parse takes and what its
    // errors list.
    static const kit::saver::SettingList& table();

    // The destination without its settings, for the lines that name it.
    [[nodiscard]] std::string label() const;
};

// True when subject, which has no wildcards, is captured by pattern ("ev.*", "ev.>", "ev.a").
bool subjectMatches(const std::string& pattern, const std::string& subject);

} // namespace savers::nats
