#include "savers/nats/StreamPublisher.h"

#include "kit/CString.h"
#include "kit/SystemIo.h"
#include "kit/TimeText.h"
#include "kit/net/SettingFile.h"
#include "kit/net/SocketAddress.h"
#include "savers/nats/PeerCheck.h"
#include "savers/nats/StreamSettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace savers::nats {

namespace {

const int reconnectWaitMs = 100;

// libnats's own words for the last failure on this thread, else the status's.
std::string lastError(natsStatus status)
{
    natsStatus ignored = NATS_OK;
    const char* text = nats_GetLastError(&ignored);
    if (text != nullptr && *text != '\0') {
        // Without the "(conn.c:2088): " of libnats's own source file and line.
        std::string line = text;
        // In "(conn.c:2088): timeout" the cut is at 12, so erasing 12 + 3 characters leaves
        // "timeout". A text without that opening is kept whole.
        const std::size_t cut = line.find("): ");
        if (line[0] == '(' && cut != std::string::npos) {
            line.erase(0, cut + 3);
        }
        return line;
    }
    return natsStatus_GetText(status);
}

// The refusals of a TLS handshake or of the server's authentication: the same at every
// retry, so they end the start instead of being retried for ever.
bool isRefusal(natsStatus status)
{
    return status == NATS_SSL_ERROR || status == NATS_NOT_PERMITTED ||
           status == NATS_CONNECTION_AUTH_FAILED || status == NATS_SECURE_CONNECTION_WANTED ||
           status == NATS_SECURE_CONNECTION_REQUIRED;
}

// What a user can change for a refused handshake, as the syslog saver says it.
std::string tlsHint(natsStatus status, const std::string& why)
{
    if (status == NATS_SECURE_CONNECTION_WANTED) {
        return " (the server does not offer TLS: it takes nats://, or its tls {} block is "
               "missing)";
    }
    if (status == NATS_SECURE_CONNECTION_REQUIRED) {
        return " (the server wants TLS: use tls://)";
    }
    if (status != NATS_SSL_ERROR) {
        return {};
    }
    if (why.find("alert protocol version") != std::string::npos) {
        // The server's own words for it do not say that it is too old for the program.
        return " (the server offers only a TLS version older than 1.2; this program needs "
               "TLS 1.2 or later)";
    }
    if (why.find("mismatch") != std::string::npos) {
        return " (name=NAME sets the name to expect)";
    }
    if (why.find("issuer") != std::string::npos || why.find("self-signed") != std::string::npos ||
        why.find("self signed") != std::string::npos ||
        why.find("verify failed") != std::string::npos) {
        return " (ca=FILE names the authority to trust)";
    }
    return {};
}

// One listed server split for a lookup: "nats://[::1]:4222" gives "::1", 4222, literal.
struct Listed {
    std::string scheme; // "nats://" or "tls://"
    kit::net::Host host;
    bool literal = false; // an address already: nothing to look up
};

Listed splitServer(const std::string& url)
{
    Listed listed;
    const std::size_t start = url.find("//") + 2;
    listed.scheme = url.substr(0, start);
    const std::size_t colon = url.rfind(':');
    std::string name = url.substr(start, colon - start);
    listed.host.port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    if (name.size() > 2 && name.front() == '[') {
        name = name.substr(1, name.size() - 2);
        listed.host.ipv6Literal = true;
        listed.literal = true;
    }
    in_addr ipv4{};
    if (inet_pton(AF_INET, name.c_str(), &ipv4) == 1) {
        listed.literal = true;
    }
    listed.host.name = name;
    return listed;
}

// The size of the message as libnats sends it (HPUB): its headers' block, the ones js_PublishMsg
// adds included, and the payload. The server's max_payload bounds the two together.
std::int64_t sizeAsSent(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::size_t payload)
{
    const std::string head = "NATS/1.0\r\n";
    const std::string lineEnd = "\r\n";
    std::size_t size = head.size() + lineEnd.size() + payload;
    for (const auto& [key, value] : headers) {
        size += key.size() + 2 + value.size() + lineEnd.size(); // "Key: value\r\n"
    }
    return static_cast<std::int64_t>(size);
}

void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) {
        throw std::runtime_error(what + ": " + lastError(status));
    }
}

Refusal notCapturing(const std::string& stream, const NatsDestination& where,
                     const std::string& subjects)
{
    return Refusal{"the stream \"" + stream + "\" on " + where.label() +
                   " does not capture the subject \"" + where.subject + "\" (its subjects: " +
                   subjects + "); name the stream that does, or another stream to make"};
}

std::string importanceHeader(ISaver::ImportanceMessage importance)
{
    return ISaver::ImportanceMessageToString(importance);
}

struct MsgFree {
    void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
struct StreamInfoFree {
    void operator()(jsStreamInfo* info) const { jsStreamInfo_Destroy(info); }
};
struct PubAckFree {
    void operator()(jsPubAck* ack) const { jsPubAck_Destroy(ack); }
};

} // namespace

void StreamPublisher::ConnectionFree::operator()(natsConnection* connection) const
{
    natsConnection_Destroy(connection);
}

StreamPublisher::StreamPublisher(NatsDestination destination, bool connectNow)
    : where(std::move(destination))
{
    const std::string what = "cannot set up the NATS connection to " + where.label();
    natsOptions* made = nullptr;
    check(natsOptions_Create(&made), what);
    options.reset(made);
    for (std::size_t index = 0; index < where.servers.size(); ++index) {
        order.push_back(index);
    }
    lookups.resize(where.servers.size());
    natsOptions* const opts = options.get();
    // The servers are tried in the order given, and only they: the ones the cluster
    // announces come by address, where a certificate's name would not match.
    check(natsOptions_SetNoRandomize(opts, true), what);
    check(natsOptions_SetIgnoreDiscoveredServers(opts, true), what);
    check(natsOptions_SetTimeout(opts, connectTimeout.count()), what);
    // A lost server is replaced by the next of the list at once; a publish meanwhile fails
    // instead of waiting in a buffer, so that Save reports it and the program retries.
    check(natsOptions_SetMaxReconnect(opts, -1), what);
    check(natsOptions_SetReconnectWait(opts, reconnectWaitMs), what);
    check(natsOptions_SetFailRequestsOnDisconnect(opts, true), what);
    // A node cut off from the client is noticed within about three seconds, not libnats'
    // default two minutes.
    check(natsOptions_SetPingInterval(opts, pingInterval.count()), what);
    check(natsOptions_SetMaxPingsOut(opts, maxPingsOut), what);
    check(natsOptions_SetName(opts, "app"), what);
    if (where.tls) {
        check(natsOptions_SetSecure(opts, true), what);
        // libnats does its own handshake and takes no SSL_CTX: it gets the PEM text read
        // through the checked descriptor, never a path to open again.
        if (!where.ca.empty()) {
            const std::string pem = kit::net::readSettingFile(where.ca, "ca=");
            check(natsOptions_SetCATrustedCertificates(opts, kit::cString(pem, "ca=" + where.ca)),
                  "cannot use ca=" + where.ca);
        }
        if (!where.name.empty()) {
            check(natsOptions_SetExpectedHostname(opts, kit::cString(where.name, "name=")), what);
        }
        if (!where.cert.empty()) {
            const std::string chain = kit::net::readSettingFile(where.cert, "cert=");
            const std::string key = kit::net::readSettingFile(where.key, "key=");
            check(natsOptions_SetCertificatesChain(opts, kit::cString(chain, "cert=" + where.cert),
                                                   kit::cString(key, "key=" + where.key)),
                  "cannot use cert=" + where.cert + " with key=" + where.key);
        }
    }
    login = std::make_unique<Login>(where);
    login->apply(opts);
    if (!connectNow) {
        return; // the sender's thread connects
    }
    try {
        connect(true);
    } catch (const Refusal&) {
        throw;
    } catch (const std::runtime_error& error) {
        // Not reachable now: the first publish tries again.
        startFailure = error.what();
    }
}

StreamPublisher::~StreamPublisher()
{
    disconnect();
}

void StreamPublisher::disconnect()
{
    // The context was made from the connection, so it goes first. With nothing open these steps do
    // nothing, so connect() can call this before its first connection too.
    context.reset();
    if (connection != nullptr) {
        natsConnection_Close(connection.get());
    }
    connection.reset();
}

std::string StreamPublisher::listed(std::size_t from, std::size_t count) const
{
    std::string text;
    for (std::size_t place = from; place < order.size() && place < from + count; ++place) {
        text += (text.empty() ? "" : ", ") + where.servers[order[place]];
    }
    return text;
}

std::vector<StreamPublisher::Tried> StreamPublisher::serversToTry(std::string& notFound)
{
    // libnats looks a name up itself and waits as long as the system's resolver does: names
    // are looked up here, all at once, within the connect's bound, and libnats gets the
    // addresses. Over TLS the certificate must name what was written, so a name is handed
    // over as an address only where one name is checked for every server.
    std::string checkedName = where.name;
    bool substitute = true;
    if (where.tls && checkedName.empty()) {
        for (const std::string& server : where.servers) {
            const Listed one = splitServer(server);
            if (one.literal || (!checkedName.empty() && checkedName != one.host.name)) {
                substitute = false;
                break;
            }
            checkedName = one.host.name;
        }
    }
    const auto deadline = kit::net::Clock::now() + connectTimeout;
    std::vector<Tried> urls;
    for (std::size_t place = 0; place < order.size(); ++place) {
        const std::size_t index = order[place];
        const Listed one = splitServer(where.servers[index]);
        if (one.literal || !substitute) {
            urls.push_back(
                {where.servers[index], place, where.name.empty() ? one.host.name : where.name});
            continue;
        }
        try {
            for (const kit::net::SocketAddress& address :
                 lookups[index].lookup(one.host, deadline)) {
                const std::string url = one.scheme + address.text();
                if (std::none_of(urls.begin(), urls.end(),
                                 [&url](const Tried& known) { return known.url == url; })) {
                    urls.push_back({url, place, checkedName});
                }
            }
        } catch (const std::runtime_error& error) {
            notFound += "; " + std::string(error.what());
        }
    }
    if (substitute && where.tls && !checkedName.empty() && where.name.empty()) {
        check(natsOptions_SetExpectedHostname(options.get(), kit::cString(checkedName, "host")),
              "cannot set up the NATS connection to " + where.label());
    }
    return urls;
}

void StreamPublisher::refuseMisnamedPeers(const std::vector<Tried>& urls,
                                          const std::string& failure)
{
    const auto deadline = kit::net::Clock::now() + connectTimeout;
    for (const Tried& one : urls) {
        const Listed listed = splitServer(one.url);
        std::vector<kit::net::SocketAddress> addresses;
        try {
            // An address is read as it is; a name that serversToTry left as written is looked
            // up by its own server's resolver, which nothing else has asked yet.
            addresses = listed.literal ? kit::net::SocketAddress::resolveAll(listed.host, failure)
                                       : lookups[order[one.place]].lookup(listed.host, deadline);
        } catch (const std::runtime_error&) {
            continue; // libnats says what is wrong with it
        }
        for (const kit::net::SocketAddress& address : addresses) {
            const std::string refusal = peerRefusal(address, one.name, deadline);
            if (!refusal.empty()) {
                std::string why = failure;
                why += ": " + refusal;
                why += " (a name in its CN alone is not taken, as RFC 9525 says; ask for a "
                       "certificate that lists it in its subjectAltName)";
                throw Refusal(why);
            }
        }
    }
}

void StreamPublisher::connect(bool atStart)
{
    if (connection != nullptr && !natsConnection_IsClosed(connection.get())) {
        return;
    }
    disconnect();
    const auto startBy = kit::net::Clock::now() + startLimit;
    std::string notFound;
    std::vector<Tried> urls = serversToTry(notFound);
    const std::string failure = "cannot connect to " + where.label();
    if (urls.empty()) {
        throw std::runtime_error(failure + ": no node can be reached (tried " + listed() +
                                 notFound + ")");
    }
    std::string left;
    if (atStart) {
        // The start waits startLimit in all: the servers whose connect would not fit are left
        // to the first delivery (one is always tried).
        const auto remaining = startBy - kit::net::Clock::now();
        const auto fit = std::max<std::int64_t>(1, remaining / connectTimeout);
        if (static_cast<std::int64_t>(urls.size()) > fit) {
            urls.resize(static_cast<std::size_t>(fit));
            const std::size_t next = urls.back().place + 1;
            if (next < order.size()) {
                left = "; at start " + std::to_string(startLimit.count()) + " ms in all, so " +
                       listed(next) + " left to the first delivery";
            }
        }
    }
    const std::size_t covered = urls.back().place + 1;
    std::vector<const char*> servers;
    servers.reserve(urls.size());
    for (const Tried& one : urls) {
        servers.push_back(one.url.c_str());
    }
    check(natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size())),
          "cannot set up the NATS connection to " + where.label());
    if (where.tls) {
        refuseMisnamedPeers(urls, failure);
    }
    natsConnection* opened = nullptr;
    const natsStatus status = natsConnection_Connect(&opened, options.get());
    if (status != NATS_OK) {
        std::string why = lastError(status);
        why += tlsHint(status, why);
        if (status == NATS_CONNECTION_AUTH_FAILED) {
            why += login->refusedHint();
        }
        if (isRefusal(status)) {
            throw Refusal(failure + ": " + why);
        }
        if (status == NATS_NO_SERVER) {
            throw std::runtime_error(failure + ": no node can be reached (tried " +
                                     listed(0, covered) + ", each for up to " +
                                     std::to_string(connectTimeout.count()) + " ms" + notFound +
                                     left + "; the last said: " + why + ")");
        }
        throw std::runtime_error(failure + ": " + why + notFound);
    }
    connection.reset(opened);
    tried = urls;
    jsCtx* made = nullptr;
    check(natsConnection_JetStream(&made, connection.get(), nullptr),
          "cannot use JetStream on " + where.label());
    context.reset(made);
    if (streamChecked) {
        return; // checked on an earlier connection of this run
    }
    try {
        checkStream();
        streamChecked = true;
    } catch (...) {
        disconnect();
        throw;
    }
}

std::string StreamPublisher::failedAt(std::chrono::steady_clock::time_point began)
{
    if (!failingSince) {
        failingSince = began;
    }
    const auto now = std::chrono::steady_clock::now();
    if (order.size() < 2 || connection == nullptr || now - *failingSince < moveAfter) {
        return {};
    }
    // The node now in use goes to the back: the next connect starts at the one after it.
    const std::size_t urlRoom = 512; // a host name is at most 253 bytes
    std::vector<char> current(urlRoom, '\0');
    std::size_t inUse = 0;
    if (natsConnection_GetConnectedUrl(connection.get(), current.data(), current.size()) ==
            NATS_OK &&
        current[0] != '\0') {
        const std::string url = current.data();
        for (const Tried& one : tried) {
            if (one.url == url) {
                inUse = one.place;
            }
        }
    }
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(inUse + 1), order.end());
    disconnect();
    failingSince = now;
    return "; failing for " + std::to_string(moveAfter.count()) +
           " ms on one node, the next try starts at " + where.servers[order.front()];
}

void StreamPublisher::checkStream()
{
    const std::string stream = where.stream;
    for (int attempt = 0; attempt < 2; ++attempt) {
        jsStreamInfo* found = nullptr;
        auto code = static_cast<jsErrCode>(0);
        natsStatus status = js_GetStreamInfo(&found, context.get(), stream.c_str(), nullptr, &code);
        const std::unique_ptr<jsStreamInfo, StreamInfoFree> info(found);
        if (status == NATS_OK) {
            const jsStreamConfig& config = *info->Config;
            std::string subjects;
            for (int index = 0; index < config.SubjectsLen; ++index) {
                if (subjectMatches(config.Subjects[index], where.subject)) {
                    useStream(config);
                    return;
                }
                subjects += subjects.empty() ? "" : ", ";
                subjects += config.Subjects[index];
            }
            throw notCapturing(stream, where, subjects);
        }
        if (code != JSStreamNotFoundErr) {
            throw std::runtime_error("cannot look up the stream \"" + stream + "\" on " +
                                     where.label() + ": " + lastError(status));
        }
        std::array<const char*, 1> subjects = {where.subject.c_str()};
        jsStreamConfig config = streamToMake(where, subjects.data());
        jsStreamInfo* made = nullptr;
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&made, context.get(), &config, nullptr, &code);
        const std::unique_ptr<jsStreamInfo, StreamInfoFree> madeInfo(made);
        if (status == NATS_OK) {
            if (madeInfo != nullptr && madeInfo->Config != nullptr) {
                duplicates = std::chrono::nanoseconds(madeInfo->Config->Duplicates);
            }
            return;
        }
        // Another program made it meanwhile: look again, to check its subjects.
        if (code != JSStreamNameExistErr) {
            throw Refusal("cannot make the stream \"" + stream + "\" on " + where.label() + ": " +
                          lastError(status));
        }
    }
    throw std::runtime_error("the stream \"" + stream + "\" on " + where.label() +
                             " came and went while it was being made");
}

// An existing stream: one that acknowledges, as the argument names it; taken as it is in what
// the argument leaves out, which the start says once.
void StreamPublisher::useStream(const jsStreamConfig& config)
{
    const std::string refused = streamRefusal(config, where);
    if (!refused.empty()) {
        throw Refusal(refused);
    }
    duplicates = std::chrono::nanoseconds(config.Duplicates);
    if (!where.named.any() && !streamTold) {
        streamTold = true;
        kit::writeErrorLine("the stream \"" + where.stream + "\" on " + where.label() +
                            " is used as it is: " + streamSummary(config));
    }
}

Ack StreamPublisher::publish(const kit::Message& message)
{
    const std::string failure = "cannot publish to " + where.label();
    connect();
    const std::string identifier = message.id.text();
    const std::string firstTry = kit::timeText(message.firstTry, kit::Zone::Utc);
    const std::string importance = importanceHeader(message.importance);
    const std::int64_t limit = natsConnection_GetMaxPayload(connection.get());
    const std::int64_t size = sizeAsSent({{"Importance", importance},
                                          {"Time", firstTry},
                                          {"Nats-Msg-Id", identifier},
                                          {"Nats-Expected-Stream", where.stream}},
                                         message.text.size());
    if (message.text.size() > static_cast<std::size_t>(INT_MAX) || (limit > 0 && size > limit)) {
        throw RefusedMessage(failure + ": the message is " + std::to_string(size) +
                             " bytes as sent (its headers included), more than the " +
                             std::to_string(limit) +
                             " bytes the server takes (its max_payload): it can never be stored");
    }
    natsMsg* made = nullptr;
    check(natsMsg_Create(&made, where.subject.c_str(), nullptr, message.text.data(),
                         static_cast<int>(message.text.size())),
          failure);
    const std::unique_ptr<natsMsg, MsgFree> msg(made);
    check(natsMsgHeader_Set(msg.get(), "Importance", importance.c_str()), failure);
    check(natsMsgHeader_Set(msg.get(), "Time", firstTry.c_str()), failure);
    jsPubOptions publishing;
    jsPubOptions_Init(&publishing);
    publishing.MsgId = identifier.c_str(); // sent as Nats-Msg-Id
    publishing.ExpectStream = where.stream.c_str();
    publishing.MaxWait = ackTimeout.count();
    jsPubAck* acked = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const auto began = std::chrono::steady_clock::now();
    const natsStatus status = js_PublishMsg(&acked, context.get(), msg.get(), &publishing, &code);
    const std::unique_ptr<jsPubAck, PubAckFree> ack(acked);
    if (status == NATS_OK) {
        failingSince.reset();
        return Ack{ack->Sequence, ack->Duplicate};
    }
    const bool reconnecting =
        natsConnection_Status(connection.get()) == NATS_CONN_STATUS_RECONNECTING;
    const std::string why = lastError(status);
    const std::string lost =
        reconnecting ? "; the connection is lost, and libnats is trying " + listed() + " in turn"
                     : std::string();
    switch (status) {
    case NATS_TIMEOUT:
        throw ISaver::MaybeSaved(failure + ": the stream's acknowledgement did not come within " +
                                     std::to_string(ackTimeout.count()) + " ms" + lost +
                                     failedAt(began),
                                 identifier);
    case NATS_NO_RESPONDERS:
        throw std::runtime_error(failure + ": no responders for the stream \"" + where.stream +
                                 "\" (it may be electing a leader)" + failedAt(began));
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_CONNECTION_CLOSED:
    case NATS_STALE_CONNECTION:
        // The message may have left before the connection went.
        if (natsConnection_IsClosed(connection.get())) {
            disconnect();
        }
        throw ISaver::MaybeSaved(failure + ": " + why + " before the acknowledgement came" + lost +
                                     failedAt(began),
                                 identifier);
    default:
        break;
    }
    if (natsConnection_IsClosed(connection.get())) {
        disconnect();
    }
    if (status == NATS_MAX_PAYLOAD || code == JSStreamMessageExceedsMaximumErr) {
        throw RefusedMessage(failure + ": " + why +
                             " (the stream's max_msg_size or the server's "
                             "max_payload): it can never be stored");
    }
    if (code == JSStreamStoreFailedErr && why.find("exceeded") != std::string::npos) {
        // A stream that discards new messages when full: room may come (an age limit, its
        // owner), so the message waits.
        throw std::runtime_error(failure + ": the stream \"" + where.stream + "\" is full (" + why +
                                 ") and keeps what it has: the message waits until "
                                 "room is made");
    }
    throw std::runtime_error(failure + ": " + why +
                             (code != 0 ? " (JetStream error " + std::to_string(code) + ")" : ""));
}

} // namespace savers::nats
