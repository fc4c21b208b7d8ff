#pragma once

#include "include/app/ISaver.h"

#include <string>
#include <string_view>

namespace savers::postgresql {

// Outside text (a server's notice, a file name) made safe for a terminal: control characters,
// C1 controls and bytes that are no UTF-8 are written as \x1b, \u009b, \xff, and a backslash as
// two, so that the text can neither move the cursor nor forge a line.
std::string escaped(std::string_view text);

// Where the saver's own lines go between the program's error lines: the program's news channel
// where it gave one, else standard error in one write(2) of its own (Save runs on the program's
// worker thread, which never touches a stream). Every line has the saver's prefix and is
// escaped here.
class NoticeSink {
public:
    static constexpr const char* prefix = "PostgreSQL saver: ";

    explicit NoticeSink(ISaverNews* news = nullptr) : news(news) {}

    // Shows line, which may hold outside text.
    void tell(const std::string& line) const;

    // For PQsetNoticeProcessor: a server's NOTICE or WARNING, which libpq would otherwise
    // print raw.
    static void fromServer(void* sink, const char* message);

private:
    ISaverNews* news;
};

} // namespace savers::postgresql
