/*
 * Hands spool_max's text to the shared size parser, under its name.
 */
#include "kit/spool/SpoolSize.h"

#include "kit/saver/Size.h"

namespace kit::spool {

std::int64_t parseSpoolSize(const std::string& text)
{
    return kit::parseSize("spool_max", text);
}

} // namespace kit::spool
