#pragma once

#include "include/app/ISaver.h"

namespace kit {

// The syslog severity an importance is recorded with, by every saver that has one (syslog's
// PRI, the journal's PRIORITY): Low informational (6), Middle notice (5), High warning (4).
// Throws std::runtime_error for any other value.
int severityOf(ISaver::ImportanceMessage importance);

} // namespace kit
