/*
 * Starts Chromium headless with its DevTools port left to the browser, reads that port from a file
 * the browser writes into the profile, asks the browser's HTTP endpoint for the page's websocket
 * path and connects to it. Every later command goes through Call, which numbers it and skips
 * incoming messages until the answer with that number arrives; Evaluate, WaitUntil and Screenshot
 * are built on Call. The destructor asks the browser to close over that connection, then reaps it
 * and signals its process group, going from SIGTERM to SIGKILL when it does not end.
 */
#include "support/HeadlessBrowser.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Cipher.h"
#include "common/http/HttpClient.h"
#include "support/Command.h"
#include "support/WsClient.h"

namespace korva::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How often a condition in the page is looked at again.
constexpr std::chrono::milliseconds kPollInterval{50};

// True when Pid has ended (reaped) within Timeout.
bool Reaped(pid_t Pid, std::chrono::milliseconds Timeout) {
  // Polls with WNOHANG every 20 ms rather than blocking, so a child that never ends costs at most
  // Timeout; ECHILD counts as ended, since there is then no such child left to wait for.
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  do {
    int status = 0;
    const pid_t result = waitpid(Pid, &status, WNOHANG);
    if (result == Pid || (result < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

std::string THeadlessBrowser::Program() {
  const char* path = std::getenv("PATH");
  // With PATH unset, the usual system folders are searched.
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    // For "/a:/b" start goes 0, 3, then 6, past the size 5, so the last entry is tried too; every
    // folder is tried for chromium before any for chromium-browser.
    while (start <= folders.size()) {
      const size_t end = std::min(folders.find(':', start), folders.size());
      const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return {};
}

THeadlessBrowser::THeadlessBrowser(const std::string& Url) {
  const std::string program = Program();
  if (program.empty()) throw std::runtime_error("no chromium on PATH");
  const std::string profile = FProfile.Path() + "profile";
  // Port 0 lets the browser choose a free DevTools port, which it reports in the profile's
  // DevToolsActivePort file read below.
  std::vector<std::string> args{program,
                                "--headless=new",
                                "--no-sandbox",  // root in a container has no user namespace for it
                                "--disable-gpu",
                                "--disable-dev-shm-usage",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-extensions",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--mute-audio",
                                "--hide-scrollbars",
                                "--window-size=800,600",
                                "--user-data-dir=" + profile,
                                "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0",
                                Url};
  // Its own process group: the browser and its helpers are ended together.
  FPid = SpawnProgram(std::move(args), FProfile.Path() + "browser.log", FProfile.Path() + "browser.log", "", true);

  try {
    // The browser writes its DevTools port (first line) once it listens.
    uint16_t port = 0;
    const bool listening = WaitFor(
        [&] {
          std::ifstream file(profile + "/DevToolsActivePort");
          int value = 0;
          // A missing file, text that is not a number, or a value outside 1..65535 means the
          // browser is not listening yet.
          if (!(file >> value) || value <= 0 || value > 65535) return false;
          port = static_cast<uint16_t>(value);
          return true;
        },
        kWait);
    if (!listening) throw std::runtime_error("the browser did not open its DevTools port");

    // The page's own DevTools connection.
    std::string pagePath;
    const bool found = WaitFor(
        [&] {
          std::this_thread::sleep_for(kPollInterval);
          THttpClientRequest request;
          request.Url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
          json targets;
          try {
            // Parsing with exceptions off turns a body that is not JSON into a discarded value,
            // which fails the is_array check and leads to another try.
            targets = json::parse(HttpRequest(request).Body, nullptr, false);
          } catch (const std::exception&) {
            return false;  // not answering yet
          }
          if (!targets.is_array()) return false;
          for (const json& target : targets)
            if (target.value("type", "") == "page" && target.contains("webSocketDebuggerUrl")) {
              const std::string url = target["webSocketDebuggerUrl"];
              pagePath = url.substr(url.find('/', url.find("//") + 2));
              return true;
            }
          return false;
        },
        kWait);
    if (!found) throw std::runtime_error("the browser shows no page");
    FPage = std::make_unique<TWsClient>();
    FPage->Connect(port, pagePath);
  } catch (const std::exception& e) {
    // Any start-up failure, from either wait or from the connect, carries the browser's log.
    throw std::runtime_error(std::string(e.what()) + "; browser output:\n" + Output());
  }
}

THeadlessBrowser::~THeadlessBrowser() {
  if (FPage) {
    try {
      // Quitting over DevTools first lets the browser end its helper processes before any signal.
      Call("Browser.close", json::object());  // ends its helpers itself
    } catch (const std::exception&) {
      // It closed the connection before answering, or does not answer: ended below.
    }
    FPage.reset();
  }
  if (FPid <= 0) return;
  // kill with -FPid signals the whole process group whose id is FPid.
  if (Reaped(FPid, 5000ms)) {
    kill(-FPid, SIGKILL);  // helpers that outlived the browser
    return;
  }
  // SIGTERM first; SIGKILL only when the browser has not ended within five more seconds.
  kill(-FPid, SIGTERM);
  if (!Reaped(FPid, 5000ms)) {
    kill(-FPid, SIGKILL);
    Reaped(FPid, 5000ms);
  }
  kill(-FPid, SIGKILL);  // helpers that outlived the browser
}

std::string THeadlessBrowser::Output() const { return ReadFile(FProfile.Path() + "browser.log"); }

json THeadlessBrowser::Call(const std::string& Method, const json& Params) {
  // Ids grow by one per command, so only this call's answer matches, and not the answer to an
  // earlier call that stopped waiting.
  const int id = ++FLastId;
  FPage->SendText(json{{"id", id}, {"method", Method}, {"params", Params}}.dump());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait is the time left to one deadline, so a steady flow of events cannot stretch the
    // call past kWait.
    const auto text =
        FPage->Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!text) break;
    json answer = json::parse(*text, nullptr, false);
    // Events carry no id and read as 0, while ids start at 1, so an event never matches.
    if (!answer.is_object() || answer.value("id", 0) != id) continue;  // events, earlier answers
    if (answer.contains("error")) throw std::runtime_error(Method + " failed: " + answer["error"].dump());
    return answer["result"];
  }
  throw std::runtime_error(Method + ": no answer from the browser");
}

json THeadlessBrowser::Evaluate(const std::string& Expression) {
  // returnByValue asks for the result as JSON rather than as a reference to a page object.
  const json result = Call("Runtime.evaluate", {{"expression", Expression}, {"returnByValue", true}});
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
  // An expression that yields undefined has no value member and comes back as JSON null.
  return result["result"].value("value", json());
}

bool THeadlessBrowser::WaitUntil(const std::string& Expression, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    try {
      // Only JSON true ends the wait, so a truthy value such as 1 does not; the expression is
      // tried at least once, even with a zero Timeout.
      if (Evaluate(Expression) == json(true)) return true;
    } catch (const std::runtime_error&) {
      // The page is still loading (no body yet): look again.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string THeadlessBrowser::Screenshot() {
  const json result = Call("Page.captureScreenshot", {{"format", "png"}});
  // The image arrives base64-encoded in the data member and is returned as raw PNG bytes.
  return DecodeBase64(result.value("data", ""));
}

}  // namespace korva::test
