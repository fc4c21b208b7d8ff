/*
 * Failures go to writeErrorLine as soon as they are reported, while a changed count deliberately
 * writes nothing.
 */
#include "PlainReporter.h"

#include "SystemIo.h"

void PlainReporter::deliveryFailed(const std::string& reason)
{
    writeErrorLine(reason);
}

void PlainReporter::pending(std::size_t /*left*/) {}

void PlainReporter::notSaved(const std::string& text, ISaver::ImportanceMessage importance)
{
    writeErrorLine(notSavedLine(text, importance));
}
