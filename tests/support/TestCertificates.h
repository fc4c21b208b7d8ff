#pragma once

#include <string>
#include <vector>

// Certificates for one test, made with the openssl command line in the test's own folder:
// EC P-256 keys, valid for 30 days, each pair as NAME.pem and NAME.key.
//   ca        the authority the tests trust
//   server    for localhost and 127.0.0.1, signed by ca
//   other     for other.example only, signed by ca
//   cnonly    CN=localhost and no subjectAltName, signed by ca
//   long      for the 30 names of longNameList() (100 characters each) only, signed by ca
//   self      for localhost and 127.0.0.1, self-signed
//   stranger  for localhost and 127.0.0.1, signed by an authority nobody trusts
//   hostile   for hostileName() only, signed by ca
//   hostilecn CN=hostileName() and no subjectAltName, signed by ca
//   client    a client certificate for client.example, signed by ca
//   locked    the client's certificate again, with its key encrypted (pass phrase "secret")
class TestCertificates {
public:
    // Throws std::runtime_error with openssl's output when a command fails.
    explicit TestCertificates(std::string folder);

    [[nodiscard]] std::string pem(const std::string& name) const
    {
        return folder + "/" + name + ".pem";
    }
    [[nodiscard]] std::string key(const std::string& name) const
    {
        return folder + "/" + name + ".key";
    }
    // aaa...a00.example to aaa...a29.example, of 100 characters each: 3,058 with ", " between.
    static std::vector<std::string> longNameList();
    // A name that would drive a terminal shown raw: an escape sequence that turns text red, a
    // line feed that starts a forged line, and a bell.
    static std::string hostileName();
    // One more leaf signed by ca, as NAME.pem and NAME.key: subject as "/CN=...", and
    // subjectAltName as openssl takes it ("DNS:a.example,IP:::1"), or none when empty.
    void make(const std::string& name, const std::string& subject,
              const std::string& subjectAltName) const;
    // "SHA256:AA:BB:...", as openssl x509 -noout -fingerprint -sha256 prints it.
    [[nodiscard]] std::string fingerprint(const std::string& name) const;

private:
    static std::string longNames(); // the subjectAltName of "long"
    void writeFile(const std::string& name, const std::string& text) const;
    // Runs openssl with args in the folder; returns its standard output, which most callers
    // have no use for: they run it for the files it makes.
    std::string openssl(const std::string& args) const; // NOLINT(modernize-use-nodiscard)

    std::string folder;
};

// The full path of program, looked up in PATH and the system's sbin folders; program itself
// when it is nowhere.
std::string programPath(const std::string& program);
