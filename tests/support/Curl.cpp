/*
 * Runs the curl tool with -i, so that its output holds the response head, then parses that output.
 * Interim 1xx heads are skipped, the status line gives the code and the reason, each header line
 * is split at its first colon, and everything after the blank line is the body. TCurlReply::Header
 * looks up a header by name, ignoring case.
 */
#include "support/Curl.h"

#include <strings.h>

#include <string_view>

#include "support/Command.h"

namespace korva::test {

std::string TCurlReply::Header(const std::string& Name) const {
  // The first header that matches wins; a missing header gives an empty string.
  for (const auto& [name, value] : Headers)
    if (strcasecmp(name.c_str(), Name.c_str()) == 0) return value;
  return {};
}

TCurlReply Curl(const std::string& Method, const std::string& Url, const std::string& Body,
                const std::vector<std::string>& Headers, int TimeoutSeconds, const std::vector<std::string>& Options) {
  // No "Expect: 100-continue" for larger bodies unless the caller's headers ask for it.
  std::vector<std::string> argv{"curl", "-s", "-i", "-m", std::to_string(TimeoutSeconds), "-X", Method, "-H", "Expect:"};
  for (const std::string& header : Headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  // Extra options go after the headers and before the body and the URL.
  argv.insert(argv.end(), Options.begin(), Options.end());
  if (!Body.empty()) {
    argv.push_back("--data-raw");
    argv.push_back(Body);
  }
  argv.push_back(Url);
  const CommandResult result = RunCommand(argv);
  TCurlReply reply;
  reply.ExitCode = result.ExitCode;
  reply.Output = result.Output;
  // An interim answer ("100 Continue", when the caller asked for one) comes before the
  // final one: the reply is the final one.
  std::string_view text = result.Output;
  // Each complete 1xx head is dropped, so text starts at the final response.
  while (text.starts_with("HTTP/1.1 1") && text.find("\r\n\r\n") != std::string_view::npos)
    text.remove_prefix(text.find("\r\n\r\n") + 4);
  const size_t headEnd = text.find("\r\n\r\n");
  // When curl fails or prints no complete HTTP head, only ExitCode and Output are filled in.
  if (result.ExitCode != 0 || !text.starts_with("HTTP/") || headEnd == std::string::npos) return reply;
  size_t lineEnd = text.find("\r\n");
  const std::string statusLine(text.substr(0, lineEnd));
  const size_t firstBlank = statusLine.find(' ');
  const size_t secondBlank = statusLine.find(' ', firstBlank + 1);
  // The status is the three characters after the first blank: "HTTP/1.1 404 Not Found" gives 404
  // and the reason "Not Found".
  reply.Status = static_cast<unsigned>(std::stoul(statusLine.substr(firstBlank + 1, 3)));
  if (secondBlank != std::string::npos) reply.Reason = statusLine.substr(secondBlank + 1);
  // Walks the lines between the status line and the blank line; a line without a colon is skipped.
  while (lineEnd < headEnd) {
    const size_t begin = lineEnd + 2;
    lineEnd = text.find("\r\n", begin);
    const std::string line(text.substr(begin, lineEnd - begin));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Blanks after the colon are dropped: "Content-Type: text/xml" gives the value "text/xml".
    const size_t value = line.find_first_not_of(' ', colon + 1);
    reply.Headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  reply.Body = std::string(text.substr(headEnd + 4));
  return reply;
}

}  // namespace korva::test
