// The NATS saver's Save against js_PublishMsg by hand with the same headers (Nats-Msg-Id,
// Importance, Time) and the same wait for the acknowledgement, on the same stream, in
// alternation so that both meet the same server state. Run by benchmarks/nats_cost.sh, which
// starts the servers: nats_bench HOST:PORT[,HOST:PORT...] STREAM REPLICAS [rounds]
#include "benchmarks/Rounds.h"
#include "kit/MessageId.h"
#include "kit/TimeText.h"
#include "savers/nats/NatsDestination.h"
#include "savers/nats/NatsSaver.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int ackWaitMs = 2000;     // the bound on one acknowledgement, as the saver's
const int warmUpShare = 10;     // 1 in this many rounds, the first, warms up
const double targetRatio = 1.2; // Save against js_PublishMsg by hand

using Clock = std::chrono::steady_clock;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: nats_bench HOST:PORT[,...] STREAM REPLICAS [rounds]\n");
        return 2;
    }
    const std::string hosts = argv[1];
    const std::string stream = argv[2];
    const std::string replicas = argv[3];
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 2000;
    const std::string subject = "bench." + stream;
    savers::nats::NatsSaver saver(savers::nats::NatsDestination::parse(
        "nats://" + hosts + "/" + subject + "?stream=" + stream + "&replicas=" + replicas));

    natsConnection* connection = nullptr;
    jsCtx* context = nullptr;
    if (natsConnection_ConnectTo(&connection, ("nats://" + hosts).c_str()) != NATS_OK ||
        natsConnection_JetStream(&context, connection, nullptr) != NATS_OK) {
        std::fprintf(stderr, "nats_bench: cannot connect to %s\n", hosts.c_str());
        return 1;
    }
    kit::MessageIdSource ids;
    const std::string text = "disk almost full on /var, 93% used";
    std::vector<double> saves;
    std::vector<double> byHand;
    for (int round = 0; round < rounds; ++round) {
        const auto saveOnce = [&] {
            return bench::microsecondsOf([&] { saver.Save(text, ISaver::Middle); });
        };
        // The order turned round each round: neither always follows the other.
        const double saveFirst = round % 2 == 0 ? saveOnce() : 0;
        const auto handStart = Clock::now();
        const auto now = std::chrono::system_clock::now();
        const std::string messageId = ids.next(now).text();
        const std::string time = kit::timeText(now, kit::Zone::Utc);
        natsMsg* message = nullptr;
        natsMsg_Create(&message, subject.c_str(), nullptr, text.data(),
                       static_cast<int>(text.size()));
        natsMsgHeader_Set(message, "Importance", "Middle");
        natsMsgHeader_Set(message, "Time", time.c_str());
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = messageId.c_str();
        options.ExpectStream = stream.c_str();
        options.MaxWait = ackWaitMs;
        jsPubAck* ack = nullptr;
        const natsStatus status = js_PublishMsg(&ack, context, message, &options, nullptr);
        const auto after = Clock::now();
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(message);
        if (status != NATS_OK) {
            std::fprintf(stderr, "nats_bench: js_PublishMsg: %s\n", natsStatus_GetText(status));
            return 1;
        }
        const double saveTime = round % 2 == 0 ? saveFirst : saveOnce();
        if (round >= rounds / warmUpShare) { // the first tenth warms up
            saves.push_back(saveTime);
            byHand.push_back(std::chrono::duration<double, std::micro>(after - handStart).count());
        }
    }
    jsCtx_Destroy(context);
    natsConnection_Destroy(connection);
    const bench::Spread save = bench::spreadOf(saves);
    const bench::Spread hand = bench::spreadOf(byHand);
    const double ratio = save.median / hand.median;
    std::printf("replicas=%s: Save median %.0f us (%.0f-%.0f), js_PublishMsg by hand %.0f us "
                "(%.0f-%.0f), ratio %.2f (target at most 1.20), %zu rounds each\n",
                replicas.c_str(), save.median, save.min, save.max, hand.median, hand.min, hand.max,
                ratio, saves.size());
    return ratio <= targetRatio ? 0 : 1;
}
