#include "support/TlsFiles.h"

#include <stdexcept>
#include <vector>

#include "support/Command.h"

namespace korva::test {

TTlsFiles MakeTlsFiles(const std::string& Folder, const std::string& KeyPassword) {
  TTlsFiles files{Folder + "cert.pem", Folder + "key.pem"};
  std::vector<std::string> command = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-days", "2", "-subj", "/CN=localhost",
                                      "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                      "-keyout", files.Key, "-out", files.Certificate};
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
  const CommandResult result = RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Port), Version,
                                           "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", AuthorityFile, "-brief"});
  return result.ExitCode == 0 && result.Output.find("CONNECTION ESTABLISHED") != std::string::npos;
}

}  // namespace korva::test
