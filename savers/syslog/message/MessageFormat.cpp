/*
 * Builds the text that goes in front of a syslog message, in a short local style or a versioned
 * one with host name and structured data. A time point becomes a Moment, local calendar fields
 * plus microseconds, and header() renders it with one of two stamp writers. Host names pass
 * through machineName(), which makes them fit a single space-delimited field. from() derives a
 * formatter for another process or host, leaving the current one unchanged.
 */
#include "savers/syslog/message/MessageFormat.h"

#include "kit/saver/Severity.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace savers::syslog::message {

namespace {

const int facilityFactor = 8;
const std::size_t hostNameLimit = 255;
const long secondsPerMinute = 60;
const int firstYear = 1900;
const std::size_t stampSize = 128;

// Month names in English whatever the locale, as syslog(3) writes them.
const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes value in width decimal digits at out, and moves out past them.
void putDigits(char*& out, long value, int width)
{
    const long base = 10;
    // Filled from the right, so short values get leading zeros: 7 in width 2 gives "07". A value
    // too wide would lose its high digits and a negative one give non-digits, so callers check the
    // range first.
    for (int index = width - 1; index >= 0; --index) {
        out[index] = static_cast<char>('0' + value % base);
        value /= base;
    }
    out += width;
}

std::string rfc3339(const MessageFormat::Moment& moment)
{
    const std::tm& local = moment.local;
    const long offset = local.tm_gmtoff;
    // The sign is written separately, so the split works on the magnitude: an offset of -12600
    // seconds is 210 minutes, written "-03:30".
    const long minutes = std::labs(offset) / secondsPerMinute;
    const long year = static_cast<long>(local.tm_year) + firstYear;
    const long lastYear = 9999;
    const long lastMicrosecond = 999999;
    const long lastHour = 99;
    const int yearDigits = 4;
    const int microsecondDigits = 6;
    // By hand where every field has its width (every stamp but a damaged spool's): a drain
    // formats two a message, and snprintf was a tenth of its time.
    if (year >= 0 && year <= lastYear && moment.microseconds >= 0 &&
        moment.microseconds <= lastMicrosecond && minutes / secondsPerMinute <= lastHour) {
        // The array has exactly the stamp's 32 characters and no room for a terminator, hence the
        // return by length. Changing a field's width means changing this pattern too.
        std::array<char, sizeof "2000-01-01T00:00:00.000000+00:00" - 1> text{};
        char* out = text.data();
        putDigits(out, year, yearDigits);
        *out++ = '-';
        putDigits(out, local.tm_mon + 1, 2);
        *out++ = '-';
        putDigits(out, local.tm_mday, 2);
        *out++ = 'T';
        putDigits(out, local.tm_hour, 2);
        *out++ = ':';
        putDigits(out, local.tm_min, 2);
        *out++ = ':';
        putDigits(out, local.tm_sec, 2);
        *out++ = '.';
        putDigits(out, moment.microseconds, microsecondDigits);
        *out++ = offset < 0 ? '-' : '+';
        putDigits(out, minutes / secondsPerMinute, 2);
        *out++ = ':';
        putDigits(out, minutes % secondsPerMinute, 2);
        return {text.data(), text.size()};
    }
    std::array<char, stampSize> text{};
    // Here the widths are only minimums, so an out-of-range field makes the stamp longer instead
    // of losing digits.
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
                  local.tm_year + firstYear, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, moment.microseconds, offset < 0 ? '-' : '+',
                  minutes / secondsPerMinute, minutes % secondsPerMinute);
    return text.data();
}

std::string traditional(const MessageFormat::Moment& moment)
{
    const std::tm& local = moment.local;
    std::array<char, stampSize> text{};
    // The remainder keeps the index within the table whatever tm_mon holds, so at() cannot throw.
    const std::size_t month = static_cast<std::size_t>(local.tm_mon) % months.size();
    // The day is padded with a space, not a zero: "Jan  5 07:08:09".
    std::snprintf(text.data(), text.size(), "%s %2d %02d:%02d:%02d", months.at(month),
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text.data();
}

} // namespace

MessageFormat::Moment MessageFormat::Moment::at(std::chrono::system_clock::time_point time)
{
    Moment moment;
    // Rounded down, not toward zero as to_time_t: a moment before 1970 is in the second before.
    const auto whole = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
    const auto seconds = static_cast<std::time_t>(whole.count());
    localtime_r(&seconds, &moment.local);
    // Since whole was rounded down, the rest is 0 to 999999: 0.25 s before 1970 gives second -1
    // and 750000 microseconds.
    moment.microseconds = static_cast<long>(
        std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch() - whole).count());
    return moment;
}

MessageFormat::MessageFormat(Style style, std::string hostName, long processId, int facility,
                             std::string app, std::string structuredId)
    : style(style), hostName(std::move(hostName)), processId(processId), facility(facility),
      app(std::move(app)), structuredId(std::move(structuredId))
{
}

std::string MessageFormat::structuredDataId(const std::string& enterprise)
{
    return "msg@" + enterprise;
}

int MessageFormat::severity(ISaver::ImportanceMessage importance)
{
    return kit::severityOf(importance);
}

std::string MessageFormat::header(ISaver::ImportanceMessage importance, const Moment& moment,
                                  const std::optional<kit::MessageId>& identifier) const
{
    // Severity takes the low three bits: facility 16 with severity 6 gives 16 * 8 + 6, "<134>".
    const std::string pri =
        "<" + std::to_string(facility * facilityFactor + severity(importance)) + ">";
    const std::string pid = processId > 0 ? std::to_string(processId) : "-";
    // The local style carries no host name, and without a positive process id the brackets go too:
    // "app: " instead of "app[42]: ".
    if (style == Style::Local) {
        return pri + traditional(moment) + " " + app + (processId > 0 ? "[" + pid + "]: " : ": ");
    }
    // Neither value holds a character a PARAM-VALUE must escape ('"', '\\', ']').
    const std::string data = structuredId.empty() || !identifier
                                 ? "-"
                                 : "[" + structuredId + " id=\"" + identifier->text() +
                                       "\" first=\"" + rfc3339(moment) + "\"]";
    // The lone "-" after the process id is the empty MSGID. The closing space separates the header
    // from the message the caller appends.
    return pri + "1 " + rfc3339(moment) + " " + hostName + " " + app + " " + pid + " - " + data +
           " ";
}

std::string MessageFormat::machineName()
{
    // The extra byte is never offered to gethostname, so the name stays terminated even if it was
    // cut short.
    std::array<char, hostNameLimit + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return "-";
    }
    return machineName(buffer.data());
}

std::string MessageFormat::machineName(const std::string& name)
{
    std::string field = name.substr(0, hostNameLimit);
    for (char& letter : field) {
        const auto code = static_cast<unsigned char>(letter);
        // Compared as unsigned, so bytes above 127 are replaced as well. Each byte gets its own
        // underscore: "my host" becomes "my_host", a two-byte UTF-8 letter "__".
        if (code <= ' ' || code > '~') {
            letter = '_';
        }
    }
    return field.empty() ? "-" : field;
}

MessageFormat MessageFormat::from(long otherProcessId, const std::string& otherHost) const
{
    // An empty host falls back to this formatter's own, but the process id has no fallback: 0 is
    // written as unknown.
    return {style,
            otherHost.empty() ? hostName : machineName(otherHost),
            otherProcessId,
            facility,
            app,
            structuredId};
}

} // namespace savers::syslog::message
