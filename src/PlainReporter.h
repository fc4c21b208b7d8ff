#pragma once

#include "ISaveReporter.h"

// The queue's report as plain lines on standard error, unchanged, and no count: for standard
// error that is no terminal, and the queue's default.
class PlainReporter : public ISaveReporter {
public:
    void deliveryFailed(const std::string& reason) override;
    void pending(std::size_t left) override;
    void notSaved(const std::string& text, ISaver::ImportanceMessage importance) override;
};
