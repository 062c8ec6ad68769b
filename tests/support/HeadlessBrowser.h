// A real browser for tests: Debian's headless Chromium opens a page and the test drives it
// over the DevTools protocol (a websocket on a port of the browser's choosing): evaluate
// script in the page, wait for a condition, take a screenshot.
//
//   if (THeadlessBrowser::Program().empty()) GTEST_SKIP() << "chromium is not installed";
//   THeadlessBrowser browser("file:///.../Page.html?port=8000");
//   ASSERT_TRUE(browser.WaitUntil("document.title === 'ready'"));
//   std::string png = browser.Screenshot();
//
// It runs as root in a container too (no sandbox, no GPU, a temporary profile). The
// browser and its helpers run in a process group of their own, ended with the object.
// Every wait is bounded. Threads: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TempFolder.h"

namespace korva::test {

class TWsClient;

class THeadlessBrowser {
 public:
  static constexpr std::chrono::milliseconds kWait{30000};

  // The browser program found on PATH (chromium, chromium-browser); empty when none is.
  static std::string Program();

  // Starts the browser on Url and connects to the page; throws when either fails in time.
  explicit THeadlessBrowser(const std::string& Url);
  ~THeadlessBrowser();
  THeadlessBrowser(const THeadlessBrowser&) = delete;
  THeadlessBrowser& operator=(const THeadlessBrowser&) = delete;

  // The value of a script expression in the page (as JSON); throws when the script fails.
  nlohmann::json Evaluate(const std::string& Expression);
  // True once Expression gives true, polled within Timeout (a script that fails, as on a
  // page still loading, counts as false).
  bool WaitUntil(const std::string& Expression, std::chrono::milliseconds Timeout = kWait);
  // The visible page as PNG bytes.
  std::string Screenshot();
  // What the browser wrote to its standard output and error (for failure messages).
  std::string Output() const;

 private:
  nlohmann::json Call(const std::string& Method, const nlohmann::json& Params);

  TempFolder FProfile;
  pid_t FPid = -1;
  std::unique_ptr<TWsClient> FPage;
  int FLastId = 0;
};

}  // namespace korva::test
