// The saver's logins against private nats-servers each set up for one: none (a server without
// authentication), an operator's accounts with a credentials file, users with a password or an
// NKey, and a token. Each secret comes from a file of the test's own, made 0600.
#include "tests/savers/nats/NatsCluster.h"
#include "tests/savers/nats/StreamReader.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The NKey libraries' test seed, and its public key as PyNaCl derives it; another user's seed.
const std::string userSeed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
const std::string userPublicKey = "UCK5N7N66OBOINFXAYC2ACJQYFSOD4VYNU6APEJTAVFZB2SVHLKGEW7L";
const std::string otherSeed = "SUANGIH6KSYHAYOG4L4X76G6I44RIZHEMVTGOTNPTHCGDLZELY5X5HYAYQ";
// A quote, a backslash and a space: libnats puts a password into its CONNECT line's JSON as
// it is, where these would end the string.
const std::string password = "pa\"ss\\wo rd";
const std::string token = "t0ken-s3cret";

enum class Server { Open, Users, Token, Operator };

struct Login {
    std::string name;
    Server server;
    std::string settings;                     // {dir} is the test's folder of secrets
    std::map<std::string, std::string> files; // made there, 0600
    std::string says;                         // empty: the message is stored
};

void PrintTo(const Login& param, std::ostream* out)
{
    *out << param.name;
}

bool haveOperatorKeys()
{
    Process python("/usr/bin/python3", {"-c", "import nacl.signing"}, "/");
    return python.wait(30s) == "exit 0";
}

class NatsLoginTest : public testing::TestWithParam<Login> {
protected:
    static void SetUpTestSuite()
    {
        serversDir = std::make_unique<TempDir>();
        const auto folder = [](const std::string& name) {
            std::string path = serversDir->file(name);
            mkdir(path.c_str(), 0700);
            return path;
        };
        servers[Server::Open] = std::make_unique<NatsCluster>(folder("open"), 1);
        servers[Server::Users] = std::make_unique<NatsCluster>(
            folder("users"), 1, nullptr,
            R"(authorization { users: [ { user: app, password: "pa\"ss\\wo rd" }, { nkey: )" +
                userPublicKey + " } ] }\n");
        servers[Server::Token] = std::make_unique<NatsCluster>(
            folder("token"), 1, nullptr, "authorization { token: \"" + token + "\" }\n");
        if (haveOperatorKeys()) {
            const std::string path = folder("operator");
            Process keys("/usr/bin/python3", {OPERATOR_KEYS_SCRIPT, path}, path);
            ASSERT_EQ(keys.wait(30s), "exit 0") << keys.err();
            servers[Server::Operator] =
                std::make_unique<NatsCluster>(path, 1, nullptr, "include \"operator.conf\"\n");
        }
    }

    static void TearDownTestSuite()
    {
        servers.clear();
        serversDir.reset();
    }

    NatsLoginTest() { dir.installPlugin(NATS_SAVER_PATH); }

    static std::string unique(const std::string& what)
    {
        static int count = 0;
        return what + std::to_string(getpid()) + "_" + std::to_string(++count);
    }

    // A file of the test's own, as its owner alone may read it.
    std::string secret(const std::string& name, const std::string& text, mode_t mode = 0600) const
    {
        std::string path = secrets.file(name);
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    static std::string operatorFile(const std::string& name)
    {
        return serversDir->file("operator/" + name);
    }

    struct Finished {
        std::string status;
        std::string err;
    };

    Finished run(Server server, const std::string& settings) const
    {
        const std::string destination = "nats://" + servers.at(server)->hosts() + "/" + subject +
                                        "?stream=" + stream + settings;
        Process app(appPath(), {destination, "Middle"}, dir.path());
        app.write("logged in\n\n!quit\n");
        app.closeStdin();
        Finished finished;
        finished.status = app.wait(30s);
        finished.err = app.err();
        return finished;
    }

    static inline std::unique_ptr<TempDir> serversDir;
    static inline std::map<Server, std::unique_ptr<NatsCluster>> servers;

    TempDir dir;
    TempDir secrets;
    const std::string stream = unique("L");
    const std::string subject = unique("app.login");
};

TEST_P(NatsLoginTest, StoresWithTheRightSecretAndSaysWhichLoginWasRefused)
{
    const Login& login = GetParam();
    if (servers.count(login.server) == 0) {
        GTEST_SKIP() << "no PyNaCl for /usr/bin/python3 (Debian: python3-nacl) to make an "
                        "operator's keys";
    }
    std::string settings = login.settings;
    for (std::size_t at = settings.find("{dir}"); at != std::string::npos;
         at = settings.find("{dir}")) {
        settings.replace(at, 5, secrets.path());
    }
    for (const auto& [name, text] : login.files) {
        secret(name, text);
    }
    for (std::size_t at = settings.find("{operator}"); at != std::string::npos;
         at = settings.find("{operator}")) {
        settings.replace(at, 10, serversDir->file("operator"));
    }
    const Finished finished = run(login.server, settings);
    if (login.says.empty()) {
        EXPECT_EQ(finished.status, "exit 0") << finished.err;
        EXPECT_EQ(finished.err.find("cannot"), std::string::npos) << finished.err;
    } else {
        EXPECT_EQ(finished.status, "exit 1");
        EXPECT_NE(finished.err.find(login.says), std::string::npos) << finished.err;
        EXPECT_EQ(finished.err.find(password), std::string::npos) << finished.err;
        EXPECT_EQ(finished.err.find(token), std::string::npos) << finished.err;
        EXPECT_EQ(finished.err.find(userSeed), std::string::npos) << finished.err;
    }
}

const std::string refused = "Authorization Violation (the server refused the login with ";

INSTANTIATE_TEST_SUITE_P(
    Servers, NatsLoginTest,
    testing::Values(
        // A server without authentication sends no nonce to sign: the login is not needed.
        Login{"CredsToAnOpenServer", Server::Open, "&creds={operator}/user.creds", {}, ""},
        Login{"NKeyToAnOpenServer", Server::Open, "&nkey={dir}/seed", {{"seed", userSeed}}, ""},
        Login{"Creds", Server::Operator, "&creds={operator}/user.creds", {}, ""},
        Login{"NoLoginToAnOperator",
              Server::Operator,
              "",
              {},
              "Authorization Violation (the server wants a login"},
        Login{"CredsOfAnAccountTheServerDoesNotKnow",
              Server::Operator,
              "&creds={operator}/stranger.creds",
              {},
              refused + "creds="},
        Login{"Password",
              Server::Users,
              "&user=app&password_file={dir}/pw",
              {{"pw", password + "\n"}},
              ""},
        Login{"WrongPassword",
              Server::Users,
              "&user=app&password_file={dir}/pw",
              {{"pw", "pa\"ss\\wo rd2\n"}},
              refused + "user=app and password_file="},
        Login{"NKey", Server::Users, "&nkey={dir}/seed", {{"seed", userSeed + "\n"}}, ""},
        // The seed on the last line, after a comment that names it.
        Login{"NKeyAfterItsName",
              Server::Users,
              "&nkey={dir}/seed",
              {{"seed", "# user seed\n" + userSeed + "\n"}},
              ""},
        Login{"OtherNKey",
              Server::Users,
              "&nkey={dir}/seed",
              {{"seed", otherSeed}},
              refused + "nkey="},
        Login{"NoLoginToUsers", Server::Users, "", {}, "the server wants a login"},
        Login{"Token", Server::Token, "&token_file={dir}/token", {{"token", token + "\n"}}, ""},
        Login{"WrongToken",
              Server::Token,
              "&token_file={dir}/token",
              {{"token", "t0ken"}},
              refused + "token_file="}));

// A secret that others may read is no secret: refused at start, before anything connects,
// whatever the server (here one that would take any login).
TEST_F(NatsLoginTest, SecretFileOthersMayReadIsRefused)
{
    struct Case {
        std::string settings;
        mode_t mode;
        std::string file;
    };
    const std::string creds = "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------"
                              "END NATS USER JWT------\n-----BEGIN USER NKEY SEED-----\n" +
                              userSeed + "\n------END USER NKEY SEED------\n";
    for (const Case& c : {Case{"&creds=", 0644, creds}, Case{"&creds=", 0640, creds},
                          Case{"&user=app&password_file=", 0604, password},
                          Case{"&token_file=", 0660, token}, Case{"&nkey=", 0644, userSeed}}) {
        SCOPED_TRACE(c.settings);
        const std::string path = secret("file", c.file, c.mode);
        const Finished finished = run(Server::Open, c.settings + path);
        EXPECT_EQ(finished.status, "exit 1");
        EXPECT_NE(finished.err.find("0600 or stricter"), std::string::npos) << finished.err;
    }
    StreamReader reader(servers.at(Server::Open)->urls());
    EXPECT_FALSE(reader.exists(stream));
}

// A NATS server's greeting with a nonce of the test's choosing, and the first line each client
// answers with (its CONNECT, or "" when it hangs up first); no server behind it.
class NonceServer {
public:
    explicit NonceServer(std::string nonce) : nonce(std::move(nonce))
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port.number()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            throw std::runtime_error("cannot listen for the nonce server");
        }
        greeter = std::thread([this] { serve(); });
    }
    ~NonceServer()
    {
        done = true;
        greeter.join();
        close(listener);
    }
    NonceServer(const NonceServer&) = delete;
    NonceServer& operator=(const NonceServer&) = delete;
    NonceServer(NonceServer&&) = delete;
    NonceServer& operator=(NonceServer&&) = delete;

    [[nodiscard]] std::string hosts() const { return "127.0.0.1:" + std::to_string(port.number()); }
    std::vector<std::string> answers()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return lines;
    }

private:
    void serve()
    {
        while (!done) {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const std::string info = R"(INFO {"server_id":"nonce","version":"2.9.10","proto":1,)"
                                     R"("headers":true,"max_payload":1048576,)"
                                     R"("auth_required":true,"nonce":")" +
                                     nonce + "\"}\r\n";
            std::string line;
            if (write(client, info.data(), info.size()) == static_cast<ssize_t>(info.size())) {
                line = firstLine(client);
            }
            close(client);
            const std::lock_guard<std::mutex> hold(mutex);
            lines.push_back(line);
        }
    }

    static std::string firstLine(int client)
    {
        std::string line;
        std::array<char, 4096> buffer{};
        const auto deadline = Process::Clock::now() + 5s;
        while (line.find("\r\n") == std::string::npos && Process::Clock::now() < deadline) {
            pollfd readable{client, POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) {
                continue;
            }
            const ssize_t got = read(client, buffer.data(), buffer.size());
            if (got <= 0) {
                break;
            }
            line.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return line.substr(0, line.find("\r\n"));
    }

    LoopbackPort port;
    std::string nonce;
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread greeter;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// libnats 3.4 leaves a signature out of its CONNECT when its first byte is zero, and the
// server then refuses the login: for one nonce in 256, a start refused for no fault of the
// login. The signature of "nonce74" with the test seed begins with a zero byte (PyNaCl); of
// "nonce1" it does not. Such a connect is given up before its CONNECT and tried again, and no
// CONNECT ever goes without its signature.
TEST_F(NatsLoginTest, SignatureThatBeginsWithAZeroByteIsNeverLeftOut)
{
    const std::string seed = secret("seed", userSeed);
    for (const std::string nonce : {"nonce74", "nonce1"}) {
        SCOPED_TRACE(nonce);
        NonceServer server(nonce);
        Process app(
            appPath(),
            {"nats://" + server.hosts() + "/" + subject + "?stream=" + stream + "&nkey=" + seed,
             "Middle"},
            dir.path());
        app.write("never\n\n");
        const auto deadline = Process::Clock::now() + 10s;
        while (server.answers().empty() && Process::Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (nonce == "nonce74") {
            EXPECT_TRUE(app.waitForStderr("begins with a zero byte", 10s)) << app.err();
        }
        app.signal(SIGTERM);
        app.wait(10s);
        const std::vector<std::string> answers = server.answers();
        ASSERT_FALSE(answers.empty());
        for (const std::string& line : answers) {
            if (nonce == "nonce74") {
                EXPECT_EQ(line, "");
            } else {
                EXPECT_NE(line.find("\"sig\":\""), std::string::npos) << line;
            }
        }
    }
}

} // namespace
