// The journal saver's parts: its argument, the bytes of an entry, the bound on a send, and,
// against a journald of the test's own, what a returned Save with sync=1 promises.
#include "savers/journal/JournalSaver.h"
#include "kit/CString.h"
#include "kit/ErrorText.h"
#include "kit/Fd.h"
#include "kit/net/Clock.h"
#include "savers/journal/JournalArgument.h"
#include "savers/journal/JournalEntry.h"
#include "savers/journal/JournalSocket.h"
#include "savers/journal/JournalSync.h"
#include "tests/savers/journal/PrivateJournal.h"
#include "tests/support/OtherSaversArgument.h"
#include "tests/support/Process.h"
#include "tests/support/SystemCallsForTests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace savers::journal; // the saver's classes under test

namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- The argument ----

struct GoodArgument {
    std::string text;
    std::string identifier;
    Fields fields;
    // True only when the text carries sync=1; four of the cases without it check that it stays
    // false by default.
    bool sync;
};

// GoogleTest finds this overload through the parameter's type and prints the argument's text in a
// failure; without it the struct would show up as raw bytes.
void PrintTo(const GoodArgument& param, std::ostream* out)
{
    *out << param.text;
}

class JournalArgumentGood : public testing::TestWithParam<GoodArgument> {};

TEST_P(JournalArgumentGood, GivesItsParts)
{
    const JournalArgument argument = JournalArgument::parse(GetParam().text);
    EXPECT_EQ(argument.identifier, GetParam().identifier);
    // Vectors of pairs compare in order, so the fields must come back in the order they were
    // written: B=2&A=1 gives B first, then A.
    EXPECT_EQ(argument.fields, GetParam().fields);
    EXPECT_EQ(argument.sync, GetParam().sync);
}

// The forms cover an empty identifier, which becomes "app", and percent codes that are decoded
// after the split at &: a%26b%0Ac is one value, "a&b" followed by a newline and "c", not two
// settings. The 64-letter name is the longest a field may have.
INSTANTIATE_TEST_SUITE_P(
    Forms, JournalArgumentGood,
    testing::Values(GoodArgument{"journal:", "app", {}, false},
                    GoodArgument{"journal:backup", "backup", {}, false},
                    GoodArgument{"journal:backup?UNIT_OF_WORK=nightly&sync=1",
                                 "backup",
                                 {{"UNIT_OF_WORK", "nightly"}},
                                 true},
                    GoodArgument{"journal:?B=2&A=1", "app", {{"B", "2"}, {"A", "1"}}, false},
                    GoodArgument{"journal:?NOTE=a%26b%0Ac", "app", {{"NOTE", "a&b\nc"}}, false},
                    GoodArgument{"journal:?" + std::string(64, 'A') + "=x",
                                 "app",
                                 {{std::string(64, 'A'), "x"}},
                                 false}));

struct BadArgument {
    std::string text;
    // Compared as a substring, so a case names just the telling part of the reason and leaves the
    // rest of the line free.
    std::string named; // what the error line must say is wrong
};

void PrintTo(const BadArgument& param, std::ostream* out)
{
    *out << param.text;
}

class JournalArgumentBad : public testing::TestWithParam<BadArgument> {};

// A refusal has to carry both halves: what is wrong with this argument and how a right one looks,
// so that the user can mend it from the one line.
TEST_P(JournalArgumentBad, IsRefusedWithTheReasonAndTheForms)
{
    try {
        (void)JournalArgument::parse(GetParam().text);
        // FAIL() records the failure and returns from the test; it throws nothing, so the handler
        // below does not see it.
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        const std::string line = error.what();
        EXPECT_NE(line.find(GetParam().named), std::string::npos) << line;
        EXPECT_NE(line.find("use journal: or journal:IDENTIFIER"), std::string::npos) << line;
    }
}

// Names are tried at each edge of their rule: a lower-case letter, a leading underscore, a leading
// digit, a hyphen, and 65 letters, one past the limit. The others are names the saver sets itself,
// a sync value other than 1, an empty value, a field given twice, a NUL in a value and a setting
// without an equals sign.
INSTANTIATE_TEST_SUITE_P(
    Faults, JournalArgumentBad,
    testing::Values(BadArgument{"journald:", "does not begin with journal:"},
                    BadArgument{"journal:a\tb", "control character"},
                    BadArgument{"journal:?lower=x", "\"lower\" is neither sync nor a field name"},
                    BadArgument{"journal:?_PID=1", "\"_PID\""},
                    BadArgument{"journal:?1ST=x", "\"1ST\""},
                    BadArgument{"journal:?BAD-NAME=x", "\"BAD-NAME\""},
                    BadArgument{"journal:?" + std::string(65, 'A') + "=x", std::string(65, 'A')},
                    BadArgument{"journal:?MESSAGE=x", "MESSAGE is a field the saver sets"},
                    BadArgument{"journal:?FIRST_SAVE_USEC=1", "FIRST_SAVE_USEC is a field"},
                    BadArgument{"journal:?sync=2", "sync= takes 1 alone"},
                    BadArgument{"journal:?A=", "A= needs a value"},
                    BadArgument{"journal:?A=1&A=2", "A"}, BadArgument{"journal:?A=%00", "NUL"},
                    BadArgument{"journal:?A", "A"}));

// The forms' line names sync= from the saver's table, with what it does.
TEST(JournalArgumentBadLine, NamesEveryFormAndSetting)
{
    // The whole line is compared here, where the cases above look for parts of it, so a change to
    // the wording of a form or of the field rule has to be made in this text too.
    try {
        (void)JournalArgument::parse("journal:?lower=x");
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "invalid journal destination \"journal:?lower=x\" (\"lower\" is neither sync "
                  "nor a field name the journal keeps): use journal: or journal:IDENTIFIER, "
                  "optionally followed by ? and settings joined by &: FIELD=value (a field of "
                  "your own on every entry: 1 to 64 upper-case letters, digits and _, not "
                  "beginning with a digit or _) and sync=1 (each message written to the "
                  "journal's files before the next)");
    }
}

// The wrong libsaver.so linked: the refusal names the saver that takes the argument and the
// link that picks it, not this saver's forms.
TEST(JournalArgumentOfAnotherSaver, NamesThatSaverAndItsLink)
{
    // Each pair is an argument and the saver that takes it. The last two show that postgresql is
    // recognised both by its URL and by its key=value form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:514", "syslog"},
        {"unix:/dev/log", "syslog"},
        {"nats://127.0.0.1/app.events", "nats"},
        {"tls://127.0.0.1:6514", "syslog"},
        {"postgresql://127.0.0.1/logs", "postgresql"},
        {"host=/run/postgresql dbname=logs", "postgresql"},
    };
    // The shared helper gets the parser as a callback, so that it can run each text through it and
    // look at the error; the parsed result is of no interest and is dropped.
    expectOtherSaversArgumentsRefused("journal", cases, [](const std::string& text) {
        static_cast<void>(JournalArgument::parse(text));
    });
}

// ---- The entry's bytes ----

std::string binaryField(const std::string& name, const std::string& value)
{
    // The journal's binary form of a field: the name, a newline, the value's length as eight bytes
    // with the lowest first, the value and a closing newline. It is built here by hand, so that
    // the saver's own encoder is not checked against itself.
    std::string field = name + '\n';
    for (int i = 0; i < 8; ++i) {
        // Byte i of the length is cut out by a shift of 8 * i bits. A value of 300 bytes (0x12c)
        // gives 0x2c, then 0x01, then six zero bytes.
        field += static_cast<char>((value.size() >> (8 * i)) & 0xffU);
    }
    return field + value + '\n';
}

TEST(JournalEntry, CarriesEveryFieldAndTheMessageBinarySafe)
{
    // The length is given because the text holds a NUL: without it the string would end after 11
    // bytes, at the NUL, instead of running to the 16th.
    const std::string message = std::string("two\nlines \xff\x00 end", 16);
    const JournalEntry entry("backup", {{"UNIT", "nightly"}, {"NOTE", "a\nb"}});
    // A value with a newline cannot be told from the start of the next field in the NAME=value
    // form, so MESSAGE and NOTE take the binary form and the rest stay plain text. The comparison
    // is of the whole entry, so the order of the fields counts: the saver's own first, then the
    // argument's.
    EXPECT_EQ(
        entry.of(message, ISaver::High, 1766684400123456, "019b5a2e-7c3b-7000-8000-000000000001"),
        binaryField("MESSAGE", message) +
            "PRIORITY=4\nIMPORTANCE=High\nFIRST_SAVE_USEC=1766684400123456\n"
            "MESSAGE_UUID=019b5a2e-7c3b-7000-8000-000000000001\n"
            "SYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=backup\nUNIT=nightly\n" +
            binaryField("NOTE", "a\nb"));
}

TEST(JournalEntry, PriorityFollowsTheSyslogSaversSeverities)
{
    // Syslog's numbers fall as urgency rises, so Low has the highest of the three. High is the 4
    // that the entry above carries as PRIORITY.
    EXPECT_EQ(JournalEntry::priority(ISaver::Low), 6);
    EXPECT_EQ(JournalEntry::priority(ISaver::Middle), 5);
    EXPECT_EQ(JournalEntry::priority(ISaver::High), 4);
}

// ---- The bound on a send ----

// A datagram socket that is bound and never read: its queue fills as a stopped journal's.
class DeafJournal {
public:
    explicit DeafJournal(const std::string& path) : fd(::socket(AF_UNIX, SOCK_DGRAM, 0))
    {
        // The braces zero the structure, so the bytes after the copied path are zero as well.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }
    // The object owns the descriptor and closes it once; copying and moving are deleted below
    // because a second owner would close the same number again.
    ~DeafJournal() { ::close(fd); }
    DeafJournal(const DeafJournal&) = delete;
    DeafJournal& operator=(const DeafJournal&) = delete;
    DeafJournal(DeafJournal&&) = delete;
    DeafJournal& operator=(DeafJournal&&) = delete;

private:
    int fd;
};

// Sends small entries until the unread queue is full, and checks that the send which finds it full
// gives up after its 300 ms and says so.
TEST(JournalSocket, AJournalThatReadsNothingFailsTheSendAfterTheBound)
{
    const TempDir dir;
    const std::string path = dir.file("socket");
    const DeafJournal deaf(path);
    JournalSocket socket(path, 300ms);
    const std::string entry = "MESSAGE=filler\n";
    // The loop has no condition of its own: it ends by the return in the handler, or by the count
    // below, which keeps the test from running on if no send ever fails.
    for (int sent = 0;; ++sent) {
        ASSERT_LT(sent, 100000) << "the queue never filled";
        // Taken anew for each send, so that the time measured is that of the failing one and not
        // of the thousands that may have gone before.
        const auto start = Process::Clock::now();
        try {
            socket.send(entry);
        } catch (const std::runtime_error& error) {
            EXPECT_GE(since(start), 300ms);
            // The upper limit is far above the bound to leave room for a busy machine; it just
            // shows that the wait does end.
            EXPECT_LT(since(start), 5s);
            EXPECT_NE(std::string(error.what()).find("took nothing within 300 ms"),
                      std::string::npos)
                << error.what();
            return;
        }
    }
}

// The constructor connects, so a missing journal is found when the saver is made and not at the
// first message. Nothing was bound in the fresh directory, hence the system's "No such file or
// directory".
TEST(JournalSocket, NoJournalIsRefusedAtTheStartNamingThePath)
{
    const TempDir dir;
    const std::string path = dir.file("socket");
    try {
        JournalSocket socket(path, 300ms);
        FAIL() << "connected to nothing";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "no journal listens on " + path +
                      " (No such file or directory): start systemd-journald, or choose another "
                      "saver");
    }
}

// A socket of the wrong type, or no socket, where the journal's should be.
struct WrongSocketCase {
    std::string name;
    int type; // of a socket bound there, or 0 for a file
    // The part in brackets after the path; the rest of the line is the same for the three cases.
    std::string said;
};

void PrintTo(const WrongSocketCase& param, std::ostream* out)
{
    *out << param.name;
}

class JournalSocketWrongFile : public testing::TestWithParam<WrongSocketCase> {};

TEST_P(JournalSocketWrongFile, IsRefusedSayingWhatIsThere)
{
    const TempDir dir;
    const std::string path = dir.file("socket");
    // Declared outside the branch, so that the bound socket stays open until the test ends; closed
    // at the end of the branch it would no longer be there for the connection to meet.
    kit::Fd bound;
    if (GetParam().type == 0) {
        std::ofstream(path) << "not a socket\n";
    } else {
        bound = kit::Fd(::socket(AF_UNIX, GetParam().type, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        // Only the stream and seqpacket cases come here, and both kinds can listen; a datagram
        // socket would refuse the call.
        ASSERT_EQ(::listen(bound.get(), 1), 0);
    }
    try {
        JournalSocket socket(path, 300ms);
        FAIL() << "connected";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "no journal listens on " + path + " (" +
                                                 GetParam().said +
                                                 "): start systemd-journald, or choose another "
                                                 "saver");
    }
}

// The system reports the same wrong-type error for a stream and a seqpacket socket, and
// "Connection refused" for a plain file, so the error alone does not tell the three apart. The
// words before it must say what the path holds.
INSTANTIATE_TEST_SUITE_P(
    Files, JournalSocketWrongFile,
    testing::Values(WrongSocketCase{"StreamSocket", SOCK_STREAM,
                                    "it holds a stream socket, not the journal's datagram "
                                    "socket: Protocol wrong type for socket"},
                    WrongSocketCase{"SeqpacketSocket", SOCK_SEQPACKET,
                                    "it holds a socket of another type, not the journal's "
                                    "datagram socket: Protocol wrong type for socket"},
                    WrongSocketCase{"RegularFile", 0,
                                    "it holds a regular file, not the journal's datagram "
                                    "socket: Connection refused"}),
    [](const testing::TestParamInfo<WrongSocketCase>& info) { return info.param.name; });

// ---- A send the system refuses ----

// A datagram socket bound at path that the test reads: the journal's end of the queue.
class ListeningJournal {
public:
    explicit ListeningJournal(const std::string& path) : socket(::socket(AF_UNIX, SOCK_DGRAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // Binding creates the file at path, so this object has to be made before the JournalSocket
        // that connects to it.
        if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }

    // What one datagram brought: its bytes, or those of the memory file passed with it, and
    // whether that file was sealed as journald asks. Nothing, when none waits.
    struct Arrived {
        bool any = false;
        bool asFile = false;
        // True when the file had its four seals on arrival; it stays false for a plain datagram.
        bool sealed = false;
        std::string entry;
    };
    // Takes one datagram off the queue without waiting, so a test calls it after the send has
    // returned and calls it again to learn whether a second copy came.
    [[nodiscard]] Arrived next() const
    {
        // Serves twice: for the datagram's bytes, and then as the buffer in which a passed file is
        // read piece by piece. A datagram is not read in pieces, so a test's entry must fit in
        // 4096 bytes; the one sent below has 16.
        std::array<char, 4096> data{};
        iovec piece{data.data(), data.size()};
        // Room for the control message of a single descriptor, aligned as a cmsghdr because the
        // CMSG macros read the buffer as one.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr header{};
        header.msg_iov = &piece;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        const ssize_t count = ::recvmsg(socket.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        Arrived arrived;
        // An empty queue makes the call fail at once instead of blocking, and the untouched
        // Arrived then reports that nothing came.
        if (count < 0) {
            return arrived;
        }
        arrived.any = true;
        arrived.entry.assign(data.data(), static_cast<std::size_t>(count));
        const cmsghdr* const rights = CMSG_FIRSTHDR(&header);
        if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS) {
            int passed = -1;
            // Copied bytewise because the data of a control message need not be aligned for an
            // int.
            std::memcpy(&passed, CMSG_DATA(rights), sizeof passed);
            // Receiving the message made a new descriptor in this process; the Fd owns it and
            // closes it at the end of the block.
            const kit::Fd file(passed);
            arrived.asFile = true;
            // The first three seals keep the file's size and contents from changing while the
            // journal reads it; the fourth keeps the set of seals itself from being changed. Seals
            // beyond these four do not matter to the check.
            const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
            arrived.sealed = (::fcntl(file.get(), F_GET_SEALS) & wanted) == wanted;
            // Emptied first, because the entry's size is the offset of the next read: it has to
            // start at 0 and grow by what each read brought.
            arrived.entry.clear();
            // The sender's and the received descriptor share one file position, which may stand
            // anywhere after the writing; pread takes its own offset and is not affected by it.
            for (ssize_t got = 0; (got = ::pread(file.get(), data.data(), data.size(),
                                                 static_cast<off_t>(arrived.entry.size()))) > 0;) {
                arrived.entry.append(data.data(), static_cast<std::size_t>(got));
            }
        }
        return arrived;
    }

private:
    kit::Fd socket;
};

// The kit's sendmsg entry refusing in turn with the errors of a case (0: the real call), and
// then making the real call, or refusing with the last error for ever.
class RefusingSends {
public:
    RefusingSends(std::vector<int> errors, bool forever)
    {
        // The state is static and outlives the object, so each construction sets it all again;
        // otherwise a case would start at the count the last one reached.
        script = std::move(errors);
        next = 0;
        repeatLast = forever;
    }

private:
    // Static because the table of system calls holds a plain function pointer, which cannot carry
    // an object. Two RefusingSends alive at once would therefore share one script.
    static ssize_t sendmsg(int fd, const msghdr* message, int flags)
    {
        // Counts each call, also past the end of the script. With {ENOBUFS} and no repeat, call 0
        // is refused and call 1 is real; with {EAGAIN} for ever, call 0 takes it from the script
        // and the later ones from its last entry.
        const std::size_t index = next++;
        int error = 0;
        if (index < script.size()) {
            error = script[index];
        } else if (repeatLast && !script.empty()) {
            error = script.back();
        }
        return error == 0 ? ::sendmsg(fd, message, flags) : kit::testing::refused(error);
    }

    static inline std::vector<int> script;
    static inline std::size_t next = 0;
    static inline bool repeatLast = false;
    // As a member, the replacement lives as long as the object. It is set up before the
    // constructor's body fills the script, so no send may run meanwhile.
    kit::testing::Replaced<decltype(kit::SystemCalls::sendmsg)> entry{&kit::SystemCalls::sendmsg,
                                                                      &RefusingSends::sendmsg};
};

// In what shape the entry reaches the journal's end, if it does.
enum class Arrival { datagram, memoryFile, nothing };

struct RefusedSendCase {
    std::string name;
    // One error for each sendmsg call in turn, counted over retries and new connections alike.
    std::vector<int> sendErrors;
    bool forever;
    // Replaces a call of the memory file's, or nothing.
    std::function<std::shared_ptr<void>()> refuseFile;
    Arrival arrival;
    std::string said; // after "cannot hand the message to the journal at PATH: "; "" for none
};

void PrintTo(const RefusedSendCase& param, std::ostream* out)
{
    *out << param.name;
}

class JournalSocketRefusedSend : public testing::TestWithParam<RefusedSendCase> {};

// What the journal's queue does with a send decides what arrives: a full queue is waited for,
// an entry too large for it goes as a sealed memory file, a refusal is tried once on a new
// connection (a restarted journal's socket); each arrives once, or the error says why.
TEST_P(JournalSocketRefusedSend, ArrivesOnceOrSaysWhy)
{
    const RefusedSendCase& param = GetParam();
    const TempDir dir;
    const std::string path = dir.file("socket");
    const ListeningJournal journal(path);
    // Connected before the refusals are put in place: they are meant for the send below, not for
    // the start.
    JournalSocket socket(path, 200ms);
    const RefusingSends sends(param.sendErrors, param.forever);
    // The returned pointer keeps the replaced call in place, so it has to be held until the end of
    // the test. An empty function stands for a case that replaces none.
    const std::shared_ptr<void> fileRefusal =
        param.refuseFile ? param.refuseFile() : std::shared_ptr<void>();
    const auto start = Process::Clock::now();
    std::string error;
    try {
        // Three pieces that must arrive as one entry, MESSAGE=refused and a newline, whichever way
        // it travels.
        socket.send({"MESSAGE=", "refused", "\n"});
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    const std::string prefix = "cannot hand the message to the journal at " + path + ": ";
    // The error stays empty when the send returned normally, so one comparison covers both
    // outcomes.
    EXPECT_EQ(error, param.said.empty() ? "" : prefix + param.said);
    if (param.forever) {
        // A queue that stays full must have been waited for during the whole bound, not given up
        // at the first EAGAIN.
        EXPECT_GE(since(start), 200ms);
        EXPECT_LT(since(start), 5s);
    }
    const ListeningJournal::Arrived arrived = journal.next();
    EXPECT_EQ(arrived.any, param.arrival != Arrival::nothing);
    if (arrived.any) {
        EXPECT_EQ(arrived.entry, "MESSAGE=refused\n");
        EXPECT_EQ(arrived.asFile, param.arrival == Arrival::memoryFile);
        EXPECT_EQ(arrived.sealed, param.arrival == Arrival::memoryFile);
    }
    // The first call took the entry, if there was one; whatever is still queued would be a
    // duplicate left by a retry.
    EXPECT_FALSE(journal.next().any) << "a second copy arrived";
}

// The length of a script shows the path through the send. One ENOBUFS refuses the datagram, and
// the memory file then goes through on the second call. Four of them refuse datagram and file on
// the first connection and both again on the new one. Where the file cannot be made or sealed, two
// are enough, since no sendmsg is reached for it.
INSTANTIATE_TEST_SUITE_P(
    Errors, JournalSocketRefusedSend,
    testing::ValuesIn(std::vector<RefusedSendCase>{
        {"QueueFullForAMoment", {EAGAIN}, false, {}, Arrival::datagram, ""},
        {"QueueFullPastTheBound",
         {EAGAIN},
         true,
         {},
         Arrival::nothing,
         "the journal took nothing within 200 ms"},
        {"NoBufferForTheDatagram", {ENOBUFS}, false, {}, Arrival::memoryFile, ""},
        {"DatagramTooLarge", {EMSGSIZE}, false, {}, Arrival::memoryFile, ""},
        {"RefusedOnceByARestartedJournal", {ECONNREFUSED}, false, {}, Arrival::datagram, ""},
        {"RefusedOnTheNewConnectionToo",
         {ECONNREFUSED, ECONNREFUSED},
         false,
         {},
         Arrival::nothing,
         kit::errorText(ECONNREFUSED)},
        {"NoBufferForTheMemoryFileEither",
         {ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS},
         false,
         {},
         Arrival::nothing,
         kit::errorText(ENOBUFS)},
        // Tried again on a new connection, as every refusal.
        {"NoMemoryFile",
         {ENOBUFS, ENOBUFS},
         false,
         [] {
             // EMFILE is the error of a process that has no descriptor left, so the entry has no
             // file to travel in.
             return kit::testing::replaceHeld(
                 &kit::SystemCalls::memfd_create,
                 [](const char*, unsigned int) { return kit::testing::refused(EMFILE); });
         },
         Arrival::nothing,
         "no memory file for a large entry: " + kit::errorText(EMFILE)},
        {"MemoryFileCannotBeSealed",
         {ENOBUFS, ENOBUFS},
         false,
         [] {
             // The file is made, but adding the seals fails. It must not be sent unsealed, so the
             // case expects nothing to arrive.
             return kit::testing::replaceHeld(&kit::SystemCalls::fcntl,
                                              &kit::testing::fcntlRefusing<F_ADD_SEALS, EPERM>);
         },
         Arrival::nothing,
         "cannot seal the memory file: " + kit::errorText(EPERM)},
    }),
    [](const testing::TestParamInfo<RefusedSendCase>& info) { return info.param.name; });

// ---- The bound on a sync ----

sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

kit::Fd connectedTo(const sockaddr_un& address)
{
    // Returned open, because the caller needs the connection to keep its place in the listener's
    // queue.
    kit::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect the filler");
    }
    return fd;
}

// A journal slow to take the connection and then silent: the connection and the answer share
// the one bound, instead of each having one of its own.
TEST(JournalSync, TheConnectionAndTheAnswerShareOneBound)
{
    const TempDir dir;
    const std::string path = dir.file("varlink");
    const sockaddr_un address = unixAddress(path);
    const kit::Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    // A backlog of 0 holds one connection that waits to be accepted: a second one blocks.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const std::chrono::milliseconds limit{2000};
    // The constructor connects once by itself to check the socket; that connection is accepted
    // next, so that it does not take up the only waiting place.
    const JournalSync sync(path, limit);
    const kit::Fd checked(::accept(listener.get(), nullptr, nullptr)); // the start's own
    // Takes the one waiting place, so that the connection made by synchronize() blocks until the
    // thread accepts this one.
    const kit::Fd filler = connectedTo(address);
    const auto start = Process::Clock::now();
    // Declared outside the thread, so that the sync's connection stays open after the thread has
    // ended. Closed early, it would look like a journal that hung up, not a silent one.
    kit::Fd late;
    std::thread journal([&] {
        std::this_thread::sleep_for(1500ms); // the slow journal of this test
        // Accepting the filler frees the place, and the sync's connection gets through after about
        // 1500 ms. That leaves some 500 ms of its 2000 for the answer.
        const kit::Fd first(::accept(listener.get(), nullptr, nullptr));
        // The sync's, never answered; a sync that gave up sooner leaves none.
        if (kit::net::waitFor(listener.get(), POLLIN, Process::Clock::now() + 5s) == POLLIN) {
            late = kit::Fd(::accept(listener.get(), nullptr, nullptr));
        }
    });
    try {
        sync.synchronize();
        // ADD_FAILURE and the EXPECT checks let the test go on to the join. FAIL or ASSERT would
        // return with the thread still joinable, and its destructor would end the whole program.
        ADD_FAILURE() << "a silent journal confirmed";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no answer within 2000 ms"), std::string::npos)
            << error.what();
    }
    const auto took = since(start).count(); // ms
    EXPECT_GE(took, limit.count());
    // With a bound for each step it would be 1500 ms for the connection and 2000 more for the
    // answer, 3500 in all; one shared bound gives about 2000. The limit of 3000 lies between the
    // two.
    EXPECT_LT(took, 3000) << "a bound per step takes 3500 ms";
    journal.join();
}

// What a sync that failed says, and whether it takes the journal for gone (the entry then
// goes again, as it may have died in the journal's queue) or still there.
enum class Verdict { gone, stillThere, notAFailure };

struct SyncFailureCase {
    std::string name;
    // Puts a failing system call in place and returns the holder that keeps it there.
    std::function<std::shared_ptr<void>()> refuse;
    std::string said; // {path} is the varlink socket's path
    Verdict verdict;
};

void PrintTo(const SyncFailureCase& param, std::ostream* out)
{
    *out << param.name;
}

class JournalSyncFailure : public testing::TestWithParam<SyncFailureCase> {};

TEST_P(JournalSyncFailure, SaysWhyAndWhetherTheJournalWentAway)
{
    const SyncFailureCase& param = GetParam();
    const TempDir dir;
    const std::string path = dir.file("varlink");
    const sockaddr_un address = unixAddress(path);
    const kit::Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // Nobody accepts in this test: the connections wait in the queue, which is enough for connect
    // to succeed. The backlog has room for the one of the start and the one of the sync.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Made before the refusal, since its constructor connects too and would otherwise fail in
    // place of the call under test.
    const JournalSync sync(path, 1000ms);
    const std::shared_ptr<void> refusal = param.refuse();
    std::string said = param.said;
    // The path is known only now, so the cases write {path} for it. Each said text must hold the
    // mark: replacing at a position not found throws.
    said.replace(said.find("{path}"), std::string("{path}").size(), path);
    try {
        sync.synchronize();
        ADD_FAILURE() << "confirmed";
    } catch (const JournalSync::Failure& failure) {
        EXPECT_EQ(failure.what(), said);
        EXPECT_EQ(failure.gone() ? Verdict::gone : Verdict::stillThere, param.verdict);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), said);
        EXPECT_EQ(Verdict::notAFailure, param.verdict);
    }
}

using kit::testing::refused;
using kit::testing::replaceHeld;

// The common start of the errors that come after the connection was made; it still holds the
// {path} mark, which the test fills in.
const std::string unconfirmed = "the journal did not confirm that it wrote the entry ({path}): ";

// A refused connection, a broken pipe, a reset and a close without an answer all mean that the
// other end went away. Lack of memory is this side's trouble, and an error answer proves that
// somebody is there. Missing permission is neither: a retry would not help, so it comes as a plain
// error with advice.
INSTANTIATE_TEST_SUITE_P(
    Calls, JournalSyncFailure,
    testing::ValuesIn(std::vector<SyncFailureCase>{
        {"ConnectionRefused",
         [] {
             return replaceHeld(&kit::SystemCalls::connect, [](int, const sockaddr*, socklen_t) {
                 return refused(ECONNREFUSED);
             });
         },
         "cannot connect to the journal's varlink socket {path} (" + kit::errorText(ECONNREFUSED) +
             ")",
         Verdict::gone},
        {"ConnectionDenied",
         [] {
             return replaceHeld(&kit::SystemCalls::connect,
                                [](int, const sockaddr*, socklen_t) { return refused(EACCES); });
         },
         "the journal's varlink socket {path} is root's alone (" + kit::errorText(EACCES) +
             "): run as root, or leave out sync=1",
         Verdict::notAFailure},
        {"CallCutOff",
         [] {
             return replaceHeld(
                 &kit::SystemCalls::send,
                 [](int, const void*, std::size_t, int) -> ssize_t { return refused(EPIPE); });
         },
         unconfirmed + kit::errorText(EPIPE), Verdict::gone},
        {"CallWithoutMemory",
         [] {
             return replaceHeld(
                 &kit::SystemCalls::send,
                 [](int, const void*, std::size_t, int) -> ssize_t { return refused(ENOMEM); });
         },
         unconfirmed + kit::errorText(ENOMEM), Verdict::stillThere},
        {"ConnectionResetBeforeTheAnswer",
         [] {
             return replaceHeld(
                 &kit::SystemCalls::recv,
                 [](int, void*, std::size_t, int) -> ssize_t { return refused(ECONNRESET); });
         },
         unconfirmed + kit::errorText(ECONNRESET), Verdict::gone},
        {"ClosedWithoutAnAnswer",
         [] {
             // A recv that returns 0 is the orderly end of the connection, not an error, so there
             // is no system error text to show and the message has words of its own.
             return replaceHeld(&kit::SystemCalls::recv,
                                [](int, void*, std::size_t, int) -> ssize_t { return 0; });
         },
         unconfirmed + "it closed the connection without an answer", Verdict::gone},
        {"AnsweredWithAnError",
         [] {
             return replaceHeld(&kit::SystemCalls::recv,
                                [](int, void* data, std::size_t size, int) -> ssize_t {
                                    // A varlink message ends with a NUL, which tells the reader
                                    // that the answer is complete. It is added as a char, because
                                    // a "\0" literal would append nothing.
                                    const std::string answer =
                                        std::string(R"({"error":"io.systemd.Failed"})") + '\0';
                                    // Copies no more than the caller's buffer holds.
                                    std::memcpy(data, answer.data(), std::min(size, answer.size()));
                                    return static_cast<ssize_t>(std::min(size, answer.size()));
                                });
         },
         unconfirmed + "it answered " + kit::quoted(R"({"error":"io.systemd.Failed"})"),
         Verdict::stillThere},
    }),
    [](const testing::TestParamInfo<SyncFailureCase>& info) { return info.param.name; });

// ---- sync=1 against a real journald ----

class JournalSyncTest : public testing::Test {
protected:
    // A skip here also keeps the test's body from running, so the bodies can use journal without a
    // check for null.
    void SetUp() override
    {
        const std::string why = PrivateJournal::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        journal = std::make_unique<PrivateJournal>();
        journal->start();
    }

    // Puts the saver together from its parts to give both bounds 1000 ms. The socket and the sync
    // connect as they are made, so the journal must be running already.
    static std::unique_ptr<JournalSaver> syncingSaver(const std::string& identifier)
    {
        JournalArgument argument = JournalArgument::parse("journal:" + identifier + "?sync=1");
        return std::make_unique<JournalSaver>(
            argument, std::make_unique<JournalSocket>(JournalSocket::defaultPath, 1000ms),
            std::make_unique<JournalSync>(JournalSync::defaultPath, 1000ms));
    }

    std::unique_ptr<PrivateJournal> journal;
};

// When the journal last answered a sync: it rewrites this file with its clock each time.
std::string lastSync()
{
    // If the file is missing the result is an empty string, which differs from the time found
    // after the first sync.
    std::ifstream file("/run/systemd/journal/synced");
    std::string time;
    std::getline(file, time);
    return time;
}

TEST_F(JournalSyncTest, EachEntryIsReadableAsSoonAsSaveReturned)
{
    const auto saver = syncingSaver("synced");
    std::vector<std::string> expected;
    // The last text is 1 MiB, so that the promise is also checked for an entry far larger than a
    // usual message.
    for (const std::string& text :
         std::vector<std::string>{"first", "second", std::string(1 << 20, 'x')}) {
        // Read before the save: a saver that sent the entry without asking for a sync would leave
        // the time as it was.
        const std::string before = lastSync();
        saver->Save(text, ISaver::Middle);
        // The saver asked for a sync of its own, after the entry.
        EXPECT_NE(lastSync(), before);
        // The list grows with the loop, and journalctl prints the whole journal of this
        // identifier, oldest first: after the second save, both "first" and "second" must be
        // there, in that order.
        expected.push_back(text);
        // Read without another sync first: the saver's own must have made it readable.
        Process reader(
            "/usr/bin/journalctl",
            {"--directory=/run/log/journal", "-o", "json", "--all", "SYSLOG_IDENTIFIER=synced"},
            "/");
        reader.closeStdin();
        ASSERT_EQ(reader.wait(30s), "exit 0");
        std::vector<JournalRecord> records;
        std::size_t from = 0;
        const std::string& out = reader.out();
        while (from < out.size()) {
            // The last line may lack its newline: end is then npos, substr takes what is left, and
            // from is set to the size to end the loop.
            const std::size_t end = out.find('\n', from);
            const std::string line = out.substr(from, end - from);
            // Passes over lines that are not a JSON object, such as a notice from journalctl.
            if (!line.empty() && line[0] == '{') {
                records.push_back(parseJournalJson(line));
            }
            from = end == std::string::npos ? out.size() : end + 1;
        }
        EXPECT_EQ(messagesOf(records), expected);
    }
}

TEST_F(JournalSyncTest, AStoppedJournalFailsTheSyncInItsBoundAndTheRetryAddsNoSecondEntry)
{
    const auto saver = syncingSaver("paused");
    // Paused and not stopped: the process and its sockets remain, so the entry and the request for
    // a sync can still be queued, but nobody answers.
    journal->pause();
    const auto start = Process::Clock::now();
    std::string named;
    try {
        saver->Save("while stopped", ISaver::High);
        ADD_FAILURE() << "a stopped journal confirmed the entry";
    } catch (const ISaver::MaybeSaved& error) {
        // The entry went out: it may be stored, under the identifier named.
        named = error.messageId();
        EXPECT_NE(std::string(error.what()).find("no answer within 1000 ms"), std::string::npos)
            << error.what();
    }
    // The journal was silent, so the sync must have used its whole bound; the upper limit is wide
    // and only rules out a hang.
    EXPECT_GE(since(start), 1000ms);
    EXPECT_LT(since(start), 10s);
    journal->resume();
    // The same text and importance as before, which makes it a retry of the message that may have
    // been saved. Whichever way the saver handles it, one entry may come of the two calls, under
    // the identifier the error named.
    saver->Save("while stopped", ISaver::High);
    const std::vector<JournalRecord> records = journal->entries("paused");
    EXPECT_EQ(messagesOf(records), std::vector<std::string>{"while stopped"});
    // An ASSERT, because the next line reads the first record and must not run on an empty list.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("MESSAGE_UUID"), named);
}

TEST_F(JournalSyncTest, IsRefusedAtTheStartWhereTheJournalHasNoVarlinkSocket)
{
    journal->stop();
    // The socket's file must be gone for the error expected below: with the file left and no
    // listener, the connection would be refused instead of finding no such file.
    std::remove("/run/systemd/journal/io.systemd.journal");
    try {
        // The constructor alone must fail: sync=1 is a promise, so a journal that cannot confirm
        // is refused before a message is taken.
        JournalSync sync(JournalSync::defaultPath, 1000ms);
        FAIL() << "connected to nothing";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "sync=1 cannot be kept: cannot connect to the journal's varlink socket "
                  "/run/systemd/journal/io.systemd.journal (No such file or directory)");
    }
}

} // namespace
