// HTTP requests from a test the way outside clients make them: Debian's curl, run without
// a shell, its answer read back as status line, headers and body.
//
//   const TCurlReply reply = Curl("POST", Url, R"({"appid":"K1"})", {"Content-Type: application/json"});
//   EXPECT_EQ(reply.Status, 200u);
//   EXPECT_EQ(reply.Reason, "ok");
//   EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=UTF-8");
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korva::test {

struct TCurlReply {
  int ExitCode = -1;   // curl's exit code (0: an answer was read)
  unsigned Status = 0;  // 0 without an answer
  std::string Reason;   // the reason phrase, exactly as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Output;  // everything curl printed, for failure messages

  // The first header of that name (ignoring case); empty when absent.
  std::string Header(const std::string& Name) const;
};

// One request: Method, Url, the body sent as it stands (--data-raw; none when empty) and
// extra header lines ("Name: value"). Bounded by TimeoutSeconds. Options are further curl
// arguments (for https: {"--cacert", AuthorityFile}).
TCurlReply Curl(const std::string& Method, const std::string& Url, const std::string& Body = {},
                const std::vector<std::string>& Headers = {}, int TimeoutSeconds = 30,
                const std::vector<std::string>& Options = {});

}  // namespace korva::test
