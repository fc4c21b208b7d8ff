// A NATS credentials file read for the saver's own signing of the server's nonce, checked
// against the NKey libraries' published test vector; and the other logins' secret files.
#include "savers/nats/Credentials.h"
#include "savers/nats/NatsDestination.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// User seeds start with SU and account seeds with SA, the difference the AccountSeed case below
// turns on.
const std::string userSeed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVQUJDIn0.c2ln";

// A file as nsc writes one.
std::string credsFile(const std::string& token, const std::string& seed)
{
    return "-----BEGIN NATS USER JWT-----\n" + token +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           seed + "\n------END USER NKEY SEED------\n";
}

// A file of secrets, as its owner alone may read it.
std::string write(const TempDir& dir, const std::string& text,
                  const std::string& name = "user.creds")
{
    std::string path = dir.file(name);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
}

std::string base64(const std::string& bytes)
{
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // adds: a 64-byte signature needs 4 * 22 + 1 = 89. The returned size, 88, leaves the NUL out,
    // and the resize drops it.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

TEST(NatsCredentials, SignsTheNonceAsTheNKeyLibrariesDo)
{
    const TempDir dir;
    const savers::nats::Credentials credentials(write(dir, credsFile(jwt, userSeed)));
    EXPECT_EQ(credentials.jwt(), jwt);
    EXPECT_EQ(
        base64(credentials.sign("PXoWU7zWAMt75FY")),
        "ZaAiVDgB5CeYoXoQ7cBCmq+ZllzUnGUoDVb8C7PilWvCs8XKfUchAUhz2P4BYAF++Dg3w05CqyQFRDiGL6LrDw==");
}

// The public key the server's configuration names the user by, as PyNaCl derives it from the
// same seed.
TEST(NatsCredentials, DerivesTheUsersPublicKeyFromTheSeed)
{
    const savers::nats::UserKey key(userSeed, "nkey=test");
    EXPECT_EQ(key.publicKey(), "UCK5N7N66OBOINFXAYC2ACJQYFSOD4VYNU6APEJTAVFZB2SVHLKGEW7L");
}

// libnats 3.4 drops a signature whose first byte is zero: the one of "nonce74" with the test
// seed (PyNaCl) is refused for it, so that the connect is tried again with a new nonce.
TEST(NatsCredentials, SignatureThatLibnatsWouldDropIsRefused)
{
    const savers::nats::UserKey key(userSeed, "nkey=test");
    EXPECT_EQ(key.sign("nonce74").front(), '\0');
    EXPECT_THROW((void)key.signForLibnats("nonce74"), std::runtime_error);
    EXPECT_EQ(key.signForLibnats("nonce1"), key.sign("nonce1"));
}

struct BadFile {
    std::string name;
    std::string text;
    std::string says;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadFile's namespace. It
// prints the name alone rather than the contents of the file.
void PrintTo(const BadFile& param, std::ostream* out)
{
    *out << param.name;
}

class NatsCredentialsRefused : public testing::TestWithParam<BadFile> {};

TEST_P(NatsCredentialsRefused, NamingTheFile)
{
    const TempDir dir;
    const std::string path = write(dir, GetParam().text);
    try {
        const savers::nats::Credentials credentials(path);
        FAIL() << "taken";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("creds=" + path), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
        EXPECT_EQ(text.find(userSeed), std::string::npos) << text;
    }
}

// The seed cases each break one thing: BadChecksum changes the last character from U to A,
// NotBase32 puts in a 1, which the base32 alphabet lacks, and AccountSeed is a seed of another
// kind.
INSTANTIATE_TEST_SUITE_P(
    Files, NatsCredentialsRefused,
    testing::Values(
        BadFile{"Empty", "", "empty"}, BadFile{"NoJwt", credsFile("", userSeed), "no user JWT"},
        BadFile{"NoSeed", credsFile(jwt, ""), "no valid user NKey seed"},
        BadFile{"BadChecksum", credsFile(jwt, userSeed.substr(0, userSeed.size() - 1) + "A"),
                "no valid user NKey seed"},
        BadFile{"NotBase32", credsFile(jwt, "SU1" + userSeed.substr(3)), "no valid user NKey seed"},
        BadFile{"AccountSeed",
                credsFile(jwt, "SAANJIBNEKGCRUWJCPIWUXFBFJLR36FJTFKGBGKAT7AQXH2LVFNQWZJMQU"),
                "no valid user NKey seed"}));

// A secret file that is not one secret: refused at start, naming the setting and file, and
// without the secret in the line. Owner-only modes stricter than 0600 are taken.
TEST(NatsLoginFiles, RefusedUnlessTheyHoldOneSecretOnlyTheOwnerMayRead)
{
    struct Case {
        std::string setting; // the file's, after &user=app for a password
        std::string text;
        mode_t mode;
        std::string says; // empty: taken
    };
    for (const Case& c :
         {Case{"password_file=", "hunter2\n", 0400, ""},
          Case{"password_file=", " \n\n", 0600, "holds no password"},
          Case{"password_file=", "hunter2\nhunter3\n", 0600, "more than one line"},
          Case{"token_file=", "hunter2", 0640, "(mode 0640): make it 0600 or stricter"},
          Case{"token_file=", "", 0600, "is empty"}, Case{"nkey=", userSeed + "\n", 0600, ""},
          Case{"nkey=", "SAANJIBNEKGCRUWJCPIWUXFBFJLR36FJTFKGBGKAT7AQXH2LVFNQWZJMQU", 0600,
               "no valid user NKey seed"},
          Case{"nkey=", userSeed, 0604, "(mode 0604)"},
          Case{"creds=", credsFile(jwt, userSeed), 0644, "(mode 0644)"}}) {
        SCOPED_TRACE(c.setting + c.text);
        const TempDir dir;
        const std::string path = write(dir, c.text, "secret");
        chmod(path.c_str(), c.mode);
        std::string argument = "nats://127.0.0.1/ev?stream=EV";
        argument += c.setting == "password_file=" ? "&user=app&" : "&";
        argument += c.setting + path;
        const auto destination = savers::nats::NatsDestination::parse(argument);
        try {
            const savers::nats::Login login(destination);
            EXPECT_EQ(c.says, "") << "taken";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(c.says, "") << text;
            EXPECT_NE(text.find(c.setting + path), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
            EXPECT_EQ(text.find(userSeed), std::string::npos) << text;
        }
    }
}

} // namespace
