// TLS files for tests, made with the openssl command line: a self-signed server
// certificate for 127.0.0.1 and localhost (valid two days) and its private key, encrypted
// with a password when one is given. The certificate is also the authority a client
// trusts (curl --cacert, TWsClient::ConnectTls).
//
//   TempFolder folder;
//   const TTlsFiles tls = MakeTlsFiles(folder.Path(), "s3cret");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

class TServerProcess;
class TIdleConnection;

// Turns TLS on for Server's display port (before Start): Files' certificate and key in the
// default places of the program's ssl/ folder, SSL active in the server's settings, the
// key's password in clear there (moved into the encrypted key at start).
void InstallServerTls(TServerProcess& Server, const TTlsFiles& Files, const std::string& KeyPassword);

// The first flight of a TLS client (its ClientHello), as OpenSSL's client sends it.
std::string TlsClientHello();

// Addresses x PerAddress TLS handshakes left pending on 127.0.0.1:Port: connections from
// 127.0.2.1, 127.0.2.2 ... (PerAddress from each), every other one sending a ClientHello
// and the rest nothing. Returns, with the connections still held, once the server has
// answered or closed every one that sent its ClientHello (each waited for within
// kExpectedWithin).
std::vector<std::unique_ptr<TIdleConnection>> PendingTlsHandshakes(uint16_t Port, size_t Addresses, size_t PerAddress);

}  // namespace korva::test
