// The syslog saver over TLS in the real program, against a private rsyslogd with its ossl
// driver and certificates that each test makes with the openssl command line: the messages
// arrive over tls:// and relp+tls://, every certificate that must be refused is refused with
// nothing received, a pinned fingerprint stands in for an authority, a server can demand a
// client certificate, RELP over TLS loses nothing over restarts, servers that do not speak
// TLS cost bounded failures, and a bad setting or file stops the program at start.
#include "tests/support/Process.h"
#include "tests/support/Rsyslog.h"
#include "tests/support/SilentServer.h"
#include "tests/support/SyslogLines.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TmuxPane.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SyslogTls : public testing::Test {
protected:
    void SetUp() override { work.installPlugin(SYSLOG_SAVER_PATH); }

    std::unique_ptr<Process> startApp(const std::string& destination)
    {
        return std::make_unique<Process>(appPath(), std::vector<std::string>{destination, "Middle"},
                                         work.path());
    }

    // Sends one message through a program of its own and expects it delivered; returns what
    // the program said on standard error, for a failure's record.
    std::string deliver(const std::string& destination, const std::string& text)
    {
        const auto app = startApp(destination);
        app->write(text + "\nLow\n!quit\n");
        EXPECT_EQ(app->wait(20s), "exit 0") << app->err();
        return app->err();
    }

    // The settings that trust the test authority: "?ca=...".
    std::string trusting() const { return "?ca=" + certificates.pem("ca"); }
    std::string withClient() const
    {
        return trusting() + "&cert=" + certificates.pem("client") +
               "&key=" + certificates.key("client");
    }

    TempDir folder; // certificates, rsyslogd's config and what it received
    TempDir work;   // the program's working folder, with the syslog saver as libsaver.so
    TestCertificates certificates{folder.path()};
};

// --- delivery ------------------------------------------------------------------------------

struct Scheme {
    std::string name;
    std::string input;
};

void PrintTo(const Scheme& scheme, std::ostream* out)
{
    *out << scheme.name;
}

std::string schemeName(const testing::TestParamInfo<Scheme>& info)
{
    return info.param.name == "tls" ? "tls" : "relp_tls";
}

class EachTlsScheme : public SyslogTls, public testing::WithParamInterface<Scheme> {};

TEST_P(EachTlsScheme, DeliversTheMessagesWithTheirFieldsAndLongOnesInParts)
{
    Rsyslog server(folder.path(), RsyslogTls());
    server.start();
    std::string longText;
    while (longText.size() < std::size_t{20} * 1024) {
        longText += "word " + std::to_string(longText.size()) + " gr\xC3\xBC\xC3\x9F, ";
    }
    const auto app = startApp(server.destination(GetParam().name) + trusting());
    app->write("disk almost full\nHigh\nbackup done\n\n" + longText + "\nLow\n!quit\n");
    EXPECT_EQ(app->wait(20s), "exit 0") << app->err();
    ASSERT_TRUE(server.waitForLines(5, 20s)) << server.output();

    const std::vector<Rsyslog::Line> lines = server.lines();
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0].text, "disk almost full");
    EXPECT_EQ(lines[1].text, "backup done");
    const std::vector<int> severities = {4, 5, 6, 6, 6};
    std::string joined;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        SCOPED_TRACE("message " + std::to_string(index + 1));
        EXPECT_EQ(lines[index].input, GetParam().input);
        EXPECT_EQ(lines[index].severity, severities[index]);
        EXPECT_EQ(lines[index].hostName, hostName());
        EXPECT_EQ(lines[index].appName, "app");
        EXPECT_EQ(lines[index].processId, std::to_string(app->id()));
        if (index >= 2) {
            const std::string marker = "[part " + std::to_string(index - 1) + "/3] ";
            ASSERT_EQ(lines[index].text.compare(0, marker.size(), marker), 0)
                << lines[index].text.substr(0, 40);
            joined += lines[index].text.substr(marker.size());
        }
    }
    EXPECT_TRUE(joined == longText) << "the parts do not make up the text";
}

INSTANTIATE_TEST_SUITE_P(Schemes, EachTlsScheme,
                         testing::Values(Scheme{"tls", "imtcp"}, Scheme{"relp+tls", "imrelp"}),
                         schemeName);

// --- whom the saver accepts, and who accepts the saver --------------------------------------

struct Peer {
    std::string label;
    std::string serverCertificate; // the pair the server shows
    bool demandClient;             // the server wants a certificate for client.example
    std::string settings;          // the saver's, with {ca}, {client}, {pin:NAME} filled in
    std::string refusal;           // what the program says; empty when it must be accepted
};

void PrintTo(const Peer& peer, std::ostream* out)
{
    *out << peer.label;
}

std::string peerName(const testing::TestParamInfo<Peer>& info)
{
    return info.param.label;
}

// What the program says of "long": its first 200 characters of names, and how many it had.
std::string longNamesRefused()
{
    std::string names;
    for (const std::string& name : TestCertificates::longNameList()) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return "TLS handshake failed: the server's certificate is not for \"127.0.0.1\": it names " +
           names.substr(0, 200) + "\xE2\x80\xA6(cut, " + std::to_string(names.size()) +
           " characters) (name=NAME sets the name to expect)";
}

class PeerCheck : public SyslogTls, public testing::WithParamInterface<Peer> {
protected:
    std::string filled(std::string settings) const
    {
        const auto replace = [&settings](const std::string& from, const std::string& to) {
            const std::size_t at = settings.find(from);
            if (at != std::string::npos) {
                settings.replace(at, from.size(), to);
            }
        };
        replace("{ca}", trusting().substr(1));
        replace("{client}", withClient().substr(1));
        for (const std::string name : {"server", "other", "self", "stranger"}) {
            replace("{pin:" + name + "}", certificates.fingerprint(name));
        }
        return settings;
    }
};

TEST_P(PeerCheck, AcceptsOrRefusesBeforeAnythingIsSent)
{
    const Peer& peer = GetParam();
    Rsyslog server(folder.path(), RsyslogTls(peer.serverCertificate, peer.demandClient));
    server.start();
    const std::string settings = filled(peer.settings);
    const std::string query = settings.empty() ? "" : "?" + settings;
    std::string said; // the programs' standard error, should the lines not come
    for (const std::string scheme : {"tls", "relp+tls"}) {
        SCOPED_TRACE(scheme);
        const std::string destination = server.destination(scheme);
        const auto app = startApp(destination + query);
        app->write("secret " + scheme + "\nHigh\n!quit\n");
        if (peer.refusal.empty()) {
            EXPECT_EQ(app->wait(20s), "exit 0") << app->err();
            said += scheme + ": " + app->err() + "\n";
            continue;
        }
        // Five more attempts at the stop, each refused, and the message is listed unsaved.
        EXPECT_EQ(app->wait(30s), "exit 1") << app->err();
        EXPECT_NE(app->err().find("syslog " + destination + ": " + peer.refusal), std::string::npos)
            << app->err();
        EXPECT_EQ(app->err().find_first_of("\x1b\x07"), std::string::npos) << app->err();
        EXPECT_NE(app->err().find("Not saved (High): secret " + scheme), std::string::npos)
            << app->err();
    }
    // Then a client the server takes, pinned to whatever it shows: once its message is
    // there, anything of the refused ones would be there too.
    const std::string pinned = "fingerprint=" + certificates.fingerprint(peer.serverCertificate) +
                               (peer.demandClient ? "&cert=" + certificates.pem("client") +
                                                        "&key=" + certificates.key("client")
                                                  : "");
    said += "marker: " + deliver(server.destination("tls") + "?" + pinned, "marker");
    ASSERT_TRUE(server.waitForLines(peer.refusal.empty() ? 3 : 1, 20s))
        << testing::PrintToString(textsOf(server.lines())) << "\n"
        << said << server.output();
    const std::vector<std::string> expected =
        peer.refusal.empty() ? std::vector<std::string>{"secret tls", "secret relp+tls", "marker"}
                             : std::vector<std::string>{"marker"};
    EXPECT_EQ(textsOf(server.lines()), expected) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, PeerCheck,
    testing::Values(
        Peer{"RightNameAndAuthority", "server", false, "{ca}", ""},
        Peer{"NameGivenApart", "other", false, "{ca}&name=other.example", ""},
        Peer{"PinnedSelfSignedWithoutCa", "self", false, "fingerprint={pin:self}", ""},
        Peer{"OneOfSeveralPins", "server", false, "fingerprint={pin:other},{pin:server}", ""},
        Peer{"ClientCertificateDemandedAndGiven", "server", true, "{client}", ""},
        Peer{"WrongAddress", "other", false, "{ca}",
             "TLS handshake failed: the server's certificate is not for \"127.0.0.1\": it "
             "names other.example"},
        Peer{"WrongName", "server", false, "{ca}&name=other.example",
             "TLS handshake failed: the server's certificate is not for \"other.example\": it "
             "names localhost, 127.0.0.1"},
        Peer{"UnknownAuthority", "stranger", false, "{ca}",
             "TLS handshake failed: the server's certificate is refused"},
        Peer{"SelfSigned", "self", false, "{ca}",
             "TLS handshake failed: the server's certificate is refused: self-signed"},
        Peer{"TestAuthorityNotInTheSystemStore", "server", false, "",
             "TLS handshake failed: the server's certificate is refused"},
        Peer{"WrongPin", "server", false, "fingerprint={pin:other}",
             "TLS handshake failed: the server's certificate, SHA256:"},
        Peer{"ClientCertificateDemandedAndMissing", "server", true, "{ca}",
             "the server refused the connection"},
        Peer{"ThousandsOfNamesCutInTheLine", "long", false, "{ca}", longNamesRefused()},
        Peer{"CommonNameWithoutSubjectAltName", "cnonly", false, "{ca}&name=localhost",
             "TLS handshake failed: the server's certificate is not for \"localhost\": it "
             "names no name in its subjectAltName (its subject's CN=localhost is no name"},
        // On one line, escaped: the names would otherwise turn the terminal red and forge a
        // line of the program's own.
        Peer{"ControlCharactersInAName", "hostile", false, "{ca}",
             "TLS handshake failed: the server's certificate is not for \"127.0.0.1\": it "
             "names evil\\x1b[31mRED\\x1b[0m\\x0aforged line: the message was saved\\x07 "
             "(name=NAME sets the name to expect)"},
        Peer{"ControlCharactersInTheCommonName", "hostilecn", false, "{ca}&name=localhost",
             "TLS handshake failed: the server's certificate is not for \"localhost\": it "
             "names no name in its subjectAltName (its subject's CN=evil\\x1b[31mRED\\x1b[0m"
             "\\x0aforged line: the message was saved\\x07 is no name of the server's) "
             "(name=NAME sets the name to expect)"}),
    peerName);

// A NUL in a setting would end the text a C interface sees: "other.example\0.corp.internal"
// would be checked as "other.example", which this server's certificate names.
struct NulSetting {
    std::string label;
    std::string settings; // after "?ca=...&"
    std::string key;
};

void PrintTo(const NulSetting& setting, std::ostream* out)
{
    *out << setting.label;
}

class NulInASetting : public SyslogTls, public testing::WithParamInterface<NulSetting> {};

TEST_P(NulInASetting, StopsTheProgramAtStartNamingTheKeyAndSendsNothing)
{
    Rsyslog server(folder.path(), RsyslogTls("other"));
    server.start();
    for (const std::string scheme : {"tls", "relp+tls"}) {
        SCOPED_TRACE(scheme);
        const auto app =
            startApp(server.destination(scheme) + trusting() + "&" + GetParam().settings);
        app->write("secret\nHigh\n!quit\n");
        EXPECT_EQ(app->wait(10s), "exit 1") << app->err();
        EXPECT_NE(app->err().find("the value of " + GetParam().key + "= holds a NUL byte"),
                  std::string::npos)
            << app->err();
    }
    // Anything sent before would be in the server's log before this.
    deliver(server.destination("tls") + "?fingerprint=" + certificates.fingerprint("other"),
            "marker");
    ASSERT_TRUE(server.waitForLines(1, 20s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), std::vector<std::string>{"marker"}) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NulInASetting,
    testing::Values(NulSetting{"NameToCheck", "name=other.example%00.corp.internal", "name"},
                    NulSetting{"ClientCertificate", "cert=client.pem%00.txt&key=client.key",
                               "cert"}),
    [](const testing::TestParamInfo<NulSetting>& info) { return info.param.label; });

// Under TLS 1.2 the server's verdict on the client comes within the handshake, and there is
// no ticket to wait for after it.
// A port that another process took is not the TLS server's: the support says so rather than
// let a test talk to whatever answers there.
TEST_F(SyslogTls, SupportRefusesAPortThatAnotherProcessListensOn)
{
    Rsyslog server(folder.path(), RsyslogTls());
    const SilentServer other(server.port("tls"));
    try {
        server.start();
        ADD_FAILURE() << "started";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("taken by another process"), std::string::npos)
            << error.what();
    }
}

TEST_F(SyslogTls, Tls12ServerDemandingAClientCertificateRefusesInTheHandshake)
{
    Rsyslog server(folder.path(), RsyslogTls("server", true, "TLSv1.2"));
    server.start();
    const std::string destination = server.destination("tls");
    const auto refused = startApp(destination + trusting());
    refused->write("without a certificate\nHigh\n!quit\n");
    EXPECT_EQ(refused->wait(30s), "exit 1") << refused->err();
    EXPECT_NE(refused->err().find("syslog " + destination + ": TLS handshake failed: "),
              std::string::npos)
        << refused->err();
    const Clock::time_point start = Clock::now();
    deliver(destination + withClient(), "with one");
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(server.waitForLines(1, 20s)) << server.output();
    EXPECT_EQ(textsOf(server.lines()), std::vector<std::string>{"with one"}) << server.output();
}

// --- RELP's promise over TLS -----------------------------------------------------------------

TEST_F(SyslogTls, RelpOverTlsLosesNothingAndKeepsTheOrderAcrossTwoRestarts)
{
    Rsyslog server(folder.path(), RsyslogTls());
    server.start();
    std::string input;
    std::vector<std::string> texts;
    const int count = 30;
    for (int number = 1; number <= count; ++number) {
        texts.push_back("message " + std::to_string(number));
        input += texts.back() + "\nLow\n";
    }
    const std::string destination = server.destination("relp+tls");
    const auto app = startApp(destination + trusting());
    app->write(input);
    std::size_t errorsSeen = 0;
    const int restarts = 2;
    for (int restart = 1; restart <= restarts; ++restart) {
        ASSERT_TRUE(server.waitForLines(static_cast<std::size_t>(restart) * 9, 10s))
            << server.output();
        server.stop();
        ASSERT_TRUE(app->waitForStderr("syslog " + destination, 5s, errorsSeen)) << app->err();
        errorsSeen = app->err().size();
        server.start();
    }
    app->write("!quit\n");
    EXPECT_EQ(app->wait(20s), "exit 0") << app->err();
    ASSERT_TRUE(server.waitForLines(count, 20s)) << server.output();

    std::vector<std::string> once; // a message whose answer a restart cut off may repeat
    for (const std::string& text : textsOf(server.lines())) {
        if (once.empty() || once.back() != text) {
            once.push_back(text);
        }
    }
    EXPECT_EQ(once, texts);
    EXPECT_LE(server.lines().size() - once.size(), static_cast<std::size_t>(restarts));
}

// --- servers that do not speak TLS -----------------------------------------------------------

TEST_F(SyslogTls, ListenerThatNeverAnswersTheHandshakeCostsOneBoundedWaitPerAttempt)
{
    const int port = freeLoopbackPort();
    const SilentServer silent(port);
    const std::string destination = "tls://127.0.0.1:" + std::to_string(port);
    const auto app = startApp(destination + trusting());
    app->write("first\nHigh\n");
    const std::string noAnswer = "syslog " + destination +
                                 ": TLS handshake: no answer from the server within the time limit";
    ASSERT_TRUE(app->waitForStderr(noAnswer, 5s)) << app->err();
    const Clock::time_point first = Clock::now();
    ASSERT_TRUE(app->waitForStderr(noAnswer, 5s, app->err().find(noAnswer) + 1)) << app->err();
    const auto between = Clock::now() - first;
    // One attempt: the 1 s handshake limit, then the program's 0.5 s pause.
    EXPECT_GE(between, 1400ms);
    EXPECT_LE(between, 4s);
    const Clock::time_point quitting = Clock::now();
    app->write("!quit\n");
    EXPECT_EQ(app->wait(30s), "exit 1") << app->err();
    EXPECT_LE(Clock::now() - quitting, 15s); // five more attempts of about 1.5 s each
}

TEST_F(SyslogTls, PlainTextServerOnTheTlsPortFailsBoundedAndGetsNoMessage)
{
    Rsyslog plain(folder.path());
    plain.start();
    const std::string tcp = plain.destination("tcp");
    const std::string destination = "tls" + tcp.substr(tcp.find(':'));
    const auto app = startApp(destination + trusting());
    const Clock::time_point start = Clock::now();
    app->write("in clear text\nHigh\n!quit\n");
    // Five bounded attempts at the quit, each about 2.5 s at most: generous on a loaded machine.
    EXPECT_EQ(app->wait(60s), "exit 1") << app->err();
    EXPECT_LE(Clock::now() - start, 40s);
    EXPECT_NE(app->err().find("syslog " + destination + ": TLS handshake"), std::string::npos)
        << app->err();
    for (const Rsyslog::Line& line : plain.lines()) {
        EXPECT_EQ(line.text.find("in clear text"), std::string::npos) << line.text;
    }
}

// The server's own words for it, the "protocol version" alert, do not say that the server is
// too old for the program.
TEST_F(SyslogTls, ServerThatSpeaksOnlyTls11IsRefusedSayingTls12IsNeeded)
{
    const int port = freeLoopbackPort();
    Process old(programPath("openssl"),
                {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 certificates.pem("server"), "-key", certificates.key("server"), "-tls1_1",
                 "-cipher", "DEFAULT@SECLEVEL=0"},
                folder.path());
    ASSERT_TRUE(old.waitForStdout("ACCEPT", 10s)) << old.err();
    const std::string destination = "tls://127.0.0.1:" + std::to_string(port);
    const auto app = startApp(destination + trusting());
    app->write("too old\nHigh\n!quit\n");
    EXPECT_EQ(app->wait(30s), "exit 1") << app->err();
    EXPECT_NE(app->err().find("syslog " + destination + ": TLS handshake failed: "),
              std::string::npos)
        << app->err();
    EXPECT_NE(app->err().find("tlsv1 alert protocol version (the server offers only a TLS version "
                              "older than 1.2; this program needs TLS 1.2 or later)"),
              std::string::npos)
        << app->err();
    EXPECT_NE(app->err().find("Not saved (High): too old"), std::string::npos) << app->err();
}

// --- settings and files checked at start -----------------------------------------------------

struct StartError {
    std::string label;
    std::string settings; // after the destination; {dir} is the certificates' folder
    std::string message;  // in the program's error output, {dir} filled in
};

void PrintTo(const StartError& error, std::ostream* out)
{
    *out << error.label;
}

std::string startErrorName(const testing::TestParamInfo<StartError>& info)
{
    return info.param.label;
}

class TlsStartError : public SyslogTls, public testing::WithParamInterface<StartError> {
protected:
    void SetUp() override
    {
        SyslogTls::SetUp();
        // A FIFO with no writer would hold an open(2) that waits for one for ever.
        ASSERT_EQ(mkfifo((folder.path() + "/fifo.pem").c_str(), 0600), 0);
        ASSERT_TRUE(std::ofstream(folder.path() + "/empty.key").good());
        ASSERT_EQ(mkdir((folder.path() + "/folder.key").c_str(), 0700), 0);
    }

    std::string filled(std::string text) const
    {
        for (std::size_t at = text.find("{dir}"); at != std::string::npos;
             at = text.find("{dir}")) {
            text.replace(at, 5, folder.path());
        }
        return text;
    }
};

TEST_P(TlsStartError, StopsTheProgramNamingTheSettingOrFileAndNeverTheKey)
{
    const std::string destination = "tls://127.0.0.1:6514" + filled(GetParam().settings);
    const auto app = startApp(destination);
    app->closeStdin();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_LE(Clock::now() - start, 5s); // at start, never waiting on a file
    EXPECT_NE(app->err().find(filled(GetParam().message)), std::string::npos) << app->err();
    EXPECT_EQ(app->err().find("pass phrase"), std::string::npos) << app->err();
    EXPECT_EQ(app->err().find("Enter PEM"), std::string::npos) << app->err();
    // Not a line of any key's body: the errors name the files only.
    for (const std::string key : {"client", "locked", "other"}) {
        const std::string body = readFile(certificates.key(key));
        const std::size_t line = body.find('\n') + 1;
        EXPECT_EQ(app->err().find(body.substr(line, 40)), std::string::npos) << app->err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TlsStartError,
    testing::Values(
        StartError{"MissingCa", "?ca={dir}/none.pem",
                   "cannot read ca={dir}/none.pem: No such file or directory"},
        StartError{"CaNotPem", "?ca={dir}/server.key", "ca={dir}/server.key holds no PEM"},
        StartError{"MissingCert", "?cert={dir}/none.pem&key={dir}/client.key",
                   "cannot read cert={dir}/none.pem"},
        StartError{"MissingKey", "?cert={dir}/client.pem&key={dir}/none.key",
                   "cannot read key={dir}/none.key"},
        StartError{"KeyOfAnotherCertificate", "?cert={dir}/client.pem&key={dir}/other.key",
                   "key={dir}/other.key is not the key of cert={dir}/client.pem"},
        StartError{"EncryptedKey", "?cert={dir}/locked.pem&key={dir}/locked.key",
                   "key={dir}/locked.key holds no usable private key (it must be PEM and not "
                   "encrypted)"},
        StartError{"CertWithoutKey", "?cert={dir}/client.pem", "cert= and key= go together"},
        StartError{"CaAndFingerprint", "?ca={dir}/ca.pem&fingerprint=" + std::string(64, 'a'),
                   "ca= and fingerprint= exclude each other"},
        StartError{"MalformedFingerprint", "?fingerprint=SHA256:12:34",
                   "fingerprint \"SHA256:12:34\" is not a SHA-256 fingerprint"},
        StartError{"FifoAsCa", "?ca={dir}/fifo.pem",
                   "ca={dir}/fifo.pem is a FIFO (a named pipe), not a file"},
        StartError{"FifoAsCert", "?cert={dir}/fifo.pem&key={dir}/client.key",
                   "cert={dir}/fifo.pem is a FIFO"},
        StartError{"FolderAsKey", "?cert={dir}/client.pem&key={dir}/folder.key",
                   "key={dir}/folder.key is a folder, not a file"},
        StartError{"EmptyKey", "?cert={dir}/client.pem&key={dir}/empty.key",
                   "key={dir}/empty.key is empty"},
        StartError{"DeviceAsCa", "?ca=/dev/null", "ca=/dev/null is a device, not a file"},
        StartError{"NulInCa", "?ca={dir}/ca.pem%00.txt", "the value of ca= holds a NUL byte"},
        StartError{"UnknownSetting", "?verify=off",
                   "unknown setting \"verify\"): the settings are facility=FACILITY and "
                   "app=NAME on every destination, sd=0 and enterprise=NUMBER on every "
                   "destination but unix:, ca=FILE, name=NAME, "
                   "fingerprint=SHA256:HEX, cert=FILE and key=FILE"}),
    startErrorName);

// OpenSSL's own answer to an encrypted key is to ask for its pass phrase on the terminal,
// where it would take the user's typing: at a real terminal the program must stop at once.
TEST_F(SyslogTls, EncryptedKeyStopsTheProgramAtATerminalWithoutAskingForAPassPhrase)
{
    if (!TmuxPane::installed()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    const std::string destination = "tls://127.0.0.1:6514?cert=" + certificates.pem("locked") +
                                    "&key=" + certificates.key("locked");
    const TmuxPane pane(work, quoted(appPath()) + " " + quoted(destination) + " Middle");
    EXPECT_EQ(pane.waitForEnd(), 1) << pane.screen();
    const std::string shown = pane.screen();
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
    EXPECT_NE(shown.find("holds no usable private key"), std::string::npos) << shown;
}

TEST_F(SyslogTls, TlsSettingOnAPlainSchemeStopsTheProgram)
{
    const auto app = startApp("tcp://127.0.0.1:514?ca=" + certificates.pem("ca"));
    app->closeStdin();
    EXPECT_EQ(app->wait(10s), "exit 1");
    EXPECT_NE(app->err().find("ca= is a TLS setting"), std::string::npos) << app->err();
    EXPECT_NE(app->err().find("key=FILE on tls:// and relp+tls://"), std::string::npos)
        << app->err();
}

} // namespace
