/*
 * Test helpers for TLS. One runs the openssl program through RunCommand to make a self-signed
 * certificate and key, and another runs openssl s_client to probe whether a server accepts one
 * protocol version. InstallServerTls copies the files into a server's ssl/ folder and turns SSL on
 * in its settings. TlsClientHello builds a ClientHello in memory with the OpenSSL library, and
 * PendingTlsHandshakes sends it on half of many TIdleConnections so that handshakes stay pending
 * on the server.
 */
#include "support/TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/Command.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"

namespace korva::test {

TTlsFiles MakeTlsFiles(const std::string& Folder, const std::string& KeyPassword) {
  TTlsFiles files{Folder + "cert.pem", Folder + "key.pem"};
  std::vector<std::string> command = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-days", "2", "-subj", "/CN=localhost",
                                      "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                      "-keyout", files.Key, "-out", files.Certificate};
  // -noenc writes the key unencrypted; otherwise -passout encrypts it with the given password.
  if (KeyPassword.empty()) {
    command.push_back("-noenc");
  } else {
    command.push_back("-passout");
    command.push_back("pass:" + KeyPassword);
  }
  const CommandResult result = RunCommand(command);
  if (result.ExitCode != 0) throw std::runtime_error("openssl req failed: " + result.Output);
  return files;
}

bool OpensslHandshakes(uint16_t Port, const std::string& Version, const std::string& AuthorityFile) {
  // SECLEVEL=0 lets the client offer old versions and weak ciphers, and -brief makes it print
  // "CONNECTION ESTABLISHED" on success, which is searched for below.
  const CommandResult result = RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Port), Version,
                                           "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", AuthorityFile, "-brief"});
  return result.ExitCode == 0 && result.Output.find("CONNECTION ESTABLISHED") != std::string::npos;
}

void InstallServerTls(TServerProcess& Server, const TTlsFiles& Files, const std::string& KeyPassword) {
  const std::string ssl = Server.Folder() + "ssl/";
  std::filesystem::create_directories(ssl + "cert");
  std::filesystem::create_directories(ssl + "private");
  // copy_file with default options fails when the target exists, so this runs once per server
  // folder.
  std::filesystem::copy_file(Files.Certificate, ssl + "cert/servercert.crt");
  std::filesystem::copy_file(Files.Key, ssl + "private/serverkey.key");
  Server.SetSetting("Settings", "SSL", "Active", "1");
  if (!KeyPassword.empty()) Server.SetSetting("Settings", "SSL", "PlainKeyPassword", KeyPassword);
}

std::string TlsClientHello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  // Two memory BIOs replace a socket, so the handshake needs no peer and its first flight collects
  // in output.
  SSL_set_bio(ssl.get(), input, output);  // the connection owns both
  SSL_set_connect_state(ssl.get());
  // Its result is not checked, since only the bytes written to output are used.
  SSL_do_handshake(ssl.get());  // writes the ClientHello, then wants the server's answer
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the returned string before ssl,
  // which owns the BIO, is freed.
  const long size = BIO_get_mem_data(output, &data);
  if (size <= 0) throw std::runtime_error("OpenSSL made no ClientHello");
  return std::string(data, static_cast<size_t>(size));
}

std::vector<std::unique_ptr<TIdleConnection>> PendingTlsHandshakes(uint16_t Port, size_t Addresses, size_t PerAddress) {
  const std::string hello = TlsClientHello();
  std::vector<std::unique_ptr<TIdleConnection>> pending;
  for (size_t a = 0; a < Addresses; ++a)
    for (size_t c = 0; c < PerAddress; ++c) {
      pending.push_back(std::make_unique<TIdleConnection>(Port, "127.0.2." + std::to_string(1 + a)));
      // The size is even right after the 2nd, 4th and later pushes, so the connections at odd
      // indexes send the hello.
      if (pending.size() % 2 == 0) pending.back()->Send(hello);
    }
  // These are the same odd indexes that sent the hello above, so only connections that sent
  // something are waited on.
  for (size_t i = 1; i < pending.size(); i += 2) pending[i]->WaitAnswered();
  return pending;
}

}  // namespace korva::test
