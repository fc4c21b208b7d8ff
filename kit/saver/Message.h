#pragma once

#include "include/app/ISaver.h"
#include "kit/MessageId.h"

#include <chrono>
#include <string>

namespace kit {

// Where a message was typed: the process of the run that took it and its machine's name
// (gethostname), so that a destination that records them names that run, not the one that
// sent the message later. A message spooled before the spool kept them has neither: 0 and
// empty.
struct Origin {
    long processId = 0;
    std::string hostName;
};

// This run, as the origin of the messages it takes; the name is empty where gethostname
// fails.
Origin thisRun();

// A message from the saver's Save through the spool to the forwarder: what every destination
// stores of it. Its identifier and first try are made once and kept for every attempt and
// every run, so that the place that stores it can drop a second copy.
struct Message {
    kit::MessageId id;
    std::chrono::system_clock::time_point firstTry; // of the first Save call for the message
    ISaver::ImportanceMessage importance = ISaver::Low;
    std::string text;
    Origin origin;
};

} // namespace kit
