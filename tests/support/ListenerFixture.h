// A POS listener on a free loopback port with its log in a temporary folder, recording
// every document it hands over. Header-only: used by the intake suites, which link the
// intake library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/LoggerManager.h"
#include "common/platform/Clock.h"
#include "intake/XMLTCPListener.h"
#include "support/LogFiles.h"
#include "support/ManualClock.h"
#include "support/TempFolder.h"

namespace korva::test {

struct TReceivedDocument {
  std::string Root;  // name of the root element
  std::string Xml;   // the document as pugixml writes it
  std::string Peer;  // RemoteIPXML
  uint64_t Arrival;  // its number in the listener's arrival order
  std::string Received;  // the bytes as received, when the text lost its declared encoding
};

class ListenerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPrefix = "XMLTCPListener_";

  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Temp.Path());
    Listener = std::make_unique<TXMLTCPListener>(PoolSize(), Clock);
    Listener->SetTimeout(10000);
    Listener->SetOnXML([this](TObject*, const pugi::xml_document& document, const std::string&,
                              std::string_view received, const std::string& peer, uint64_t arrival) {
      std::function<void(const pugi::xml_document&)> hook;
      {
        std::lock_guard lock(FLock);
        hook = OnDocument;
      }
      if (hook) hook(document);
      std::ostringstream xml;
      document.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
      std::lock_guard lock(FLock);
      FDocuments.push_back({document.document_element().name(), xml.str(), peer, arrival, std::string(received)});
    });
  }

  void TearDown() override { Listener.reset(); }

  virtual size_t PoolSize() const { return 4; }

  void Open(TListenerType type) {
    Listener->OpenListener(0, type);
    Port = Listener->GetPort();
    // The stalled-session timer is asleep on the clock until a test moves it.
    ASSERT_TRUE(WaitFor([&] { return Clock.Waiters() == 1; }));
  }

  // Runs inside OnXML before the document is recorded; may throw.
  void SetOnDocument(std::function<void(const pugi::xml_document&)> hook) {
    std::lock_guard lock(FLock);
    OnDocument = std::move(hook);
  }

  std::vector<TReceivedDocument> Documents() {
    std::lock_guard lock(FLock);
    return FDocuments;
  }

  bool WaitDocuments(size_t count) {
    return WaitFor([&] { return Documents().size() >= count; });
  }

  // Moves the listener's clock on by a stalled-check interval and more, and returns once
  // the stalled-session pass that made due has run (false when it did not within the
  // wait's bound).
  bool RunStalledPass() { return AdvanceOnePass(Clock, std::chrono::milliseconds(StalledCheckIntervalMs + 1)); }
  // Runs stalled-session passes until Closed holds after one, at most Passes of them.
  bool RunStalledPassesUntil(const std::function<bool()>& Closed, int Passes) {
    for (int pass = 0; pass < Passes; ++pass) {
      if (!RunStalledPass()) return false;
      if (Closed()) return true;
    }
    return false;
  }

  std::string Log() { return ReadLogFiles(Temp.Path(), kPrefix); }
  bool WaitLog(const std::string& text) { return WaitForLogText(Temp.Path(), kPrefix, text); }

  TempFolder Temp;
  TManualClock Clock;  // the listener's: its stalled-session passes run when a test moves it
  std::unique_ptr<TXMLTCPListener> Listener;
  uint16_t Port = 0;

 private:
  std::mutex FLock;  // guards FDocuments, OnDocument
  std::vector<TReceivedDocument> FDocuments;
  std::function<void(const pugi::xml_document&)> OnDocument;
};

}  // namespace korva::test
