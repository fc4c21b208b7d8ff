// The saver's logins against private nats-servers each set up for one: none (a server without
// authentication), an operator's accounts with a credentials file, users with a password or an
// NKey, and a token. Each secret comes from a file of the test's own, made 0600.
#include "NatsCluster.h"
#include "Process.h"
#include "StreamReader.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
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

} // namespace
