/*
 * Gives tests their own view of JetStream through libnats, apart from the program under test: it
 * creates streams, asks whether they exist, counts and reads back their messages and names their
 * leader. One connection and one JetStream context, made in the constructor, serve all calls.
 * Calls that may meet a cluster in the middle of an election retry within a time bound, and
 * library errors mostly become exceptions through check(). Results are copied into C++ values
 * before the libnats object that holds them is destroyed.
 */
#include "tests/savers/nats/StreamReader.h"

#include <array>
#include <stdexcept>
#include <thread>

namespace {

// The caller must release what it holds before calling this, since a bad status leaves by
// exception.
void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) {
        throw std::runtime_error(what + ": " + natsStatus_GetText(status));
    }
}

// A missing header and an empty one both give "". The value points into the message, so it is
// copied into the returned string while the message is still alive.
std::string header(natsMsg* message, const char* key)
{
    const char* value = nullptr;
    return natsMsgHeader_Get(message, key, &value) == NATS_OK && value != nullptr ? value : "";
}

} // namespace

StreamReader::StreamReader(const std::vector<std::string>& urls, const Tls* tls,
                           std::chrono::milliseconds wait)
{
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    // Holds pointers into the strings of urls, not copies of them.
    std::vector<const char*> servers;
    servers.reserve(urls.size());
    for (const std::string& url : urls) {
        servers.push_back(url.c_str());
    }
    natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    // -1 means no limit on reconnect attempts, so the reader outlasts a node that is stopped for a
    // while; it tries again after 100 ms.
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    if (tls != nullptr) {
        natsOptions_SetSecure(options, true);
        natsOptions_LoadCATrustedCertificates(options, tls->ca.c_str());
        // The certificate is checked against this name and not against the host in the URL, which
        // may be a bare address such as 127.0.0.1.
        natsOptions_SetExpectedHostname(options, "localhost");
        natsOptions_LoadCertificatesChain(options, tls->cert.c_str(), tls->key.c_str());
    }
    // The status is kept and checked after the options are destroyed, so they are released when
    // the connection fails too.
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    check(status, "the test's connection");
    jsOptions bounds;
    jsOptions_Init(&bounds);
    bounds.Wait = wait.count();
    // A wait of zero passes no options and leaves the library's default request timeout; 1500 ms
    // sets Wait to 1500.
    check(natsConnection_JetStream(&context, connection, wait.count() > 0 ? &bounds : nullptr),
          "JetStream");
}

StreamReader::~StreamReader()
{
    // The context was made from the connection, so it goes first.
    jsCtx_Destroy(context);
    natsConnection_Destroy(connection);
}

void StreamReader::addStream(const std::string& name, const std::string& subjects, int replicas,
                             std::int64_t maxMessages)
{
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    std::array<const char*, 1> list = {subjects.c_str()};
    config.Name = name.c_str();
    config.Subjects = list.data();
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    // Zero or less leaves the stream without a message limit. With a limit, a full stream refuses
    // new messages instead of dropping its oldest: with 5, the sixth is turned away.
    if (maxMessages > 0) {
        config.MaxMsgs = maxMessages;
        config.Discard = js_DiscardNew;
    }
    // A cluster that has just become healthy, or whose meta leader is being elected again
    // after a node was stopped or killed, may time out or refuse the stream's creation for a
    // while ("JetStream cluster not available"); creating it again with the same settings is
    // no error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        jsStreamInfo* info = nullptr;
        auto code = static_cast<jsErrCode>(0);
        const natsStatus status = js_AddStream(&info, context, &config, nullptr, &code);
        jsStreamInfo_Destroy(info);
        const bool clusterBusy = status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS ||
                                 code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr ||
                                 code == JSClusterNoPeersErr;
        // Success and lasting errors leave the loop at once, the first by return and the second by
        // check()'s exception. A busy cluster is asked again until the deadline, after which its
        // last error is thrown.
        if (!clusterBusy || std::chrono::steady_clock::now() > deadline) {
            check(status, "adding stream " + name + " (JetStream error " +
                              std::to_string(static_cast<int>(code)) + ")");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Only the server's own "stream not found" counts as absence. Other failures throw, so that a lost
// connection cannot pass for a stream that was never created.
bool StreamReader::exists(const std::string& stream)
{
    jsStreamInfo* info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetStreamInfo(&info, context, stream.c_str(), nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK) {
        return true;
    }
    if (code == JSStreamNotFoundErr) {
        return false;
    }
    throw std::runtime_error("stream info of " + stream + ": " + natsStatus_GetText(status));
}

// Returns -1 for any failure, a missing stream included, which keeps it apart from an empty
// stream's 0.
std::int64_t StreamReader::count(const std::string& stream)
{
    jsStreamInfo* info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, context, stream.c_str(), nullptr, &code) != NATS_OK) {
        return -1;
    }
    const auto messages = static_cast<std::int64_t>(info->State.Msgs);
    jsStreamInfo_Destroy(info);
    return messages;
}

// Succeeds at wanted or more. As count() gives -1 on failure, a stream that does not exist yet is
// simply polled again, and wanted = 0 waits until the stream can be read.
bool StreamReader::waitForCount(const std::string& stream, std::int64_t wanted,
                                std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(stream) < wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<StreamReader::Stored> StreamReader::messages(const std::string& stream)
{
    jsStreamInfo* info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    check(js_GetStreamInfo(&info, context, stream.c_str(), nullptr, &code), "stream " + stream);
    // The range is fixed here, so messages stored later are not read. First 3 and last 5 read 3, 4
    // and 5. A stream that never held a message has last 0, which the loop's second condition
    // catches; one that was emptied has first above last.
    const std::uint64_t first = info->State.FirstSeq;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    std::vector<Stored> list;
    for (std::uint64_t sequence = first; sequence <= last && last != 0; ++sequence) {
        // Just after a partition heals or a leader is elected, a read may be refused for a
        // moment while the stream's leader settles: it is asked again, within a bound.
        natsMsg* message = nullptr;
        // The bound is per message, not for the whole list. A sequence that holds no message is a
        // final answer: it ends the retries at once and check() throws.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        natsStatus status = NATS_OK;
        while ((status = js_GetMsg(&message, context, stream.c_str(), sequence, nullptr, &code)) !=
                   NATS_OK &&
               code != JSNoMessageFoundErr && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        check(status, "message " + std::to_string(sequence) + " (JetStream error " +
                          std::to_string(static_cast<int>(code)) + ")");
        Stored stored;
        stored.sequence = sequence;
        stored.subject = natsMsg_GetSubject(message);
        // The length is given explicitly because a payload may contain zero bytes.
        stored.data.assign(natsMsg_GetData(message),
                           static_cast<std::size_t>(natsMsg_GetDataLength(message)));
        stored.id = header(message, "Nats-Msg-Id");
        stored.importance = header(message, "Importance");
        stored.time = header(message, "Time");
        natsMsg_Destroy(message);
        list.push_back(stored);
    }
    return list;
}

// Returns the leader's server name, such as "n1" in a NetnsCluster, or "" when the stream reports
// no cluster or has no leader at the moment, as during an election. A failed request throws
// instead.
std::string StreamReader::leader(const std::string& stream)
{
    jsStreamInfo* info = nullptr;
    auto code = static_cast<jsErrCode>(0);
    check(js_GetStreamInfo(&info, context, stream.c_str(), nullptr, &code), "stream " + stream);
    std::string name =
        info->Cluster != nullptr && info->Cluster->Leader != nullptr ? info->Cluster->Leader : "";
    jsStreamInfo_Destroy(info);
    return name;
}
