#include "StreamPublisher.h"

#include "CString.h"
#include "SettingFile.h"
#include "StreamSettings.h"
#include "SystemIo.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace natssaver {

namespace {

const int reconnectWaitMs = 100;

// What the same retry would meet again (a refused handshake or login, a stream that is not
// one to use): the start ends on it rather than going on to fail every delivery.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// libnats's own words for the last failure on this thread, else the status's.
std::string lastError(natsStatus status)
{
    natsStatus ignored = NATS_OK;
    const char* text = nats_GetLastError(&ignored);
    if (text != nullptr && *text != '\0') {
        // Without the "(conn.c:2088): " of libnats's own source file and line.
        std::string line = text;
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
           status == NATS_CONNECTION_AUTH_FAILED;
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

StreamPublisher::StreamPublisher(NatsDestination destination) : where(std::move(destination))
{
    const std::string what = "cannot set up the NATS connection to " + where.label();
    natsOptions* made = nullptr;
    check(natsOptions_Create(&made), what);
    options.reset(made);
    std::vector<const char*> servers;
    servers.reserve(where.servers.size());
    for (const std::string& server : where.servers) {
        servers.push_back(server.c_str());
    }
    natsOptions* const opts = options.get();
    check(natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size())), what);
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
    try {
        connect();
    } catch (const Refusal&) {
        throw;
    } catch (const std::runtime_error&) {
        // Not reachable now: the first publish tries again.
    }
}

StreamPublisher::~StreamPublisher()
{
    disconnect();
}

void StreamPublisher::disconnect()
{
    context.reset();
    if (connection != nullptr) {
        natsConnection_Close(connection.get());
    }
    connection.reset();
}

void StreamPublisher::connect()
{
    if (connection != nullptr && !natsConnection_IsClosed(connection.get())) {
        return;
    }
    disconnect();
    natsConnection* opened = nullptr;
    const natsStatus status = natsConnection_Connect(&opened, options.get());
    if (status != NATS_OK) {
        std::string why = lastError(status);
        if (why.find("alert protocol version") != std::string::npos) {
            // The server's own words for it do not say that it is too old for the program.
            why += " (the server offers only a TLS version older than 1.2; this program needs "
                   "TLS 1.2 or later)";
        }
        if (status == NATS_CONNECTION_AUTH_FAILED) {
            why += login->refusedHint();
        }
        if (isRefusal(status)) {
            throw Refusal("cannot connect to " + where.label() + ": " + why);
        }
        throw std::runtime_error("cannot connect to " + where.label() + ": " + why);
    }
    connection.reset(opened);
    jsCtx* made = nullptr;
    check(natsConnection_JetStream(&made, connection.get(), nullptr),
          "cannot use JetStream on " + where.label());
    context.reset(made);
    try {
        checkStream();
    } catch (...) {
        disconnect();
        throw;
    }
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
        writeErrorLine("the stream \"" + where.stream + "\" on " + where.label() +
                       " is used as it is: " + streamSummary(config));
    }
}

Ack StreamPublisher::publish(const Outgoing& message)
{
    const std::string failure = "cannot publish to " + where.label();
    connect();
    if (message.text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw RefusedMessage(failure + ": the message is larger than NATS takes");
    }
    natsMsg* made = nullptr;
    check(natsMsg_Create(&made, where.subject.c_str(), nullptr, message.text.data(),
                         static_cast<int>(message.text.size())),
          failure);
    const std::unique_ptr<natsMsg, MsgFree> msg(made);
    const std::string identifier = message.id.text();
    check(natsMsgHeader_Set(msg.get(), "Importance", importanceHeader(message.importance).c_str()),
          failure);
    check(natsMsgHeader_Set(msg.get(), "Time", message.firstTry.c_str()), failure);
    jsPubOptions publishing;
    jsPubOptions_Init(&publishing);
    publishing.MsgId = identifier.c_str(); // sent as Nats-Msg-Id
    publishing.ExpectStream = where.stream.c_str();
    publishing.MaxWait = ackTimeout.count();
    jsPubAck* acked = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus status = js_PublishMsg(&acked, context.get(), msg.get(), &publishing, &code);
    const std::unique_ptr<jsPubAck, PubAckFree> ack(acked);
    switch (status) {
    case NATS_OK:
        return Ack{ack->Sequence, ack->Duplicate};
    case NATS_TIMEOUT:
        throw std::runtime_error(failure + ": the stream's acknowledgement did not come within " +
                                 std::to_string(ackTimeout.count()) + " ms");
    case NATS_NO_RESPONDERS:
        throw std::runtime_error(failure + ": no responders for the stream \"" + where.stream +
                                 "\" (it may be electing a leader)");
    default:
        break;
    }
    if (natsConnection_IsClosed(connection.get())) {
        disconnect();
    }
    if (status == NATS_MAX_PAYLOAD || code == JSStreamMessageExceedsMaximumErr) {
        throw RefusedMessage(failure + ": " + lastError(status));
    }
    throw std::runtime_error(failure + ": " + lastError(status) +
                             (code != 0 ? " (JetStream error " + std::to_string(code) + ")" : ""));
}

} // namespace natssaver
