/*
 * Refills the stream's buffer one line at a time; a source that has ended isn't asked again.
 */
#include "src/editor/EditedLines.h"

namespace app {

EditedLines::int_type EditedLines::underflow()
{
    if (ended || !next(line)) {
        ended = true;
        return traits_type::eof();
    }
    line += '\n';
    setg(line.data(), line.data(), line.data() + line.size());
    return traits_type::to_int_type(line[0]);
}

} // namespace app
