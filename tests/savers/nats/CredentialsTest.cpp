// A NATS credentials file read for the saver's own signing of the server's nonce, checked
// against the NKey libraries' published test vector.
#include "Credentials.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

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

std::string write(const TempDir& dir, const std::string& text)
{
    std::string path = dir.file("user.creds");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << text;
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

// Ed25519 signatures are deterministic, so the same seed and nonce can be compared with a fixed
// text.
TEST(NatsCredentials, SignsTheNonceAsTheNKeyLibrariesDo)
{
    const TempDir dir;
    const natssaver::Credentials credentials(write(dir, credsFile(jwt, userSeed)));
    EXPECT_EQ(credentials.jwt(), jwt);
    EXPECT_EQ(
        base64(credentials.sign("PXoWU7zWAMt75FY")),
        "ZaAiVDgB5CeYoXoQ7cBCmq+ZllzUnGUoDVb8C7PilWvCs8XKfUchAUhz2P4BYAF++Dg3w05CqyQFRDiGL6LrDw==");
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
        const natssaver::Credentials credentials(path);
        // Reached only if the constructor did not throw.
        FAIL() << "taken";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("creds=" + path), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
        // The seed is a private key, so the message must say what is wrong without quoting it.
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

} // namespace
