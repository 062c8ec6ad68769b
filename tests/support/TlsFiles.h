// TLS files for tests, made with the openssl command line: a self-signed server
// certificate for 127.0.0.1 and localhost (valid two days) and its private key, encrypted
// with a password when one is given. The certificate is also the authority a client
// trusts (curl --cacert, TWsClient::ConnectTls).
//
//   TempFolder folder;
//   const TTlsFiles tls = MakeTlsFiles(folder.Path(), "s3cret");
#pragma once

#include <cstdint>
#include <string>

namespace korva::test {

struct TTlsFiles {
  std::string Certificate;  // PEM
  std::string Key;          // PEM, PKCS#8, encrypted with the password when there is one
};

// Writes cert.pem and key.pem into Folder (with a trailing delimiter); throws when the
// openssl program fails.
TTlsFiles MakeTlsFiles(const std::string& Folder, const std::string& KeyPassword);

// True when `openssl s_client` completes a handshake with 127.0.0.1:Port speaking only
// Version ("-tls1_1", "-tls1_2"...; the client's own security level lowered, so that a
// refusal is the server's) and trusting AuthorityFile.
bool OpensslHandshakes(uint16_t Port, const std::string& Version, const std::string& AuthorityFile);

}  // namespace korva::test
