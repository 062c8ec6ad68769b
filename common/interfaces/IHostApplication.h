// The host program's main loop as plug-ins reach it: the plug-in base class keeps the
// host's IHostApplication (handed over by Initialize), and a plug-in sends its requests to
// the server's main window through it.
//
// The object lives in the host program for the whole life of every plug-in; it is not
// reference counted (the host owns it). Any thread may call it.
#pragma once

#include <cstdint>

namespace korva {

// The main window's messages (the values are those of the window messages they replace).
constexpr uint32_t WM_APP = 0x8000;
// wParam: 0 restart with reconfiguration of the plug-ins, 1 restart, 2 start.
constexpr uint32_t WM_SERVER_CONTROL = WM_APP + 1;
// Writes the plug-in list to the log.
constexpr uint32_t WM_REFRESH_PLUGINS = WM_APP + 2;
// wParam: the registered id of a plug-in request ("CODPlugin.SendTcpMessage",
// "CODPlugin.SendRESTMessage"); lParam: the address of a TNP6IntegratorTCPMessage that
// stays valid until SendMessage returns. The main loop broadcasts the request to every
// plug-in; the one that handles it writes the answer into the record's Response during
// the broadcast, or answers later from a thread of its own through the record's Deferred
// (common/interfaces/DeferredResponse.h), so that the loop never waits on a peer.
constexpr uint32_t WM_PLUGIN_MESSAGE = WM_APP + 3;

constexpr uint32_t ServerControlRestartReconfigure = 0;
constexpr uint32_t ServerControlRestart = 1;
constexpr uint32_t ServerControlStart = 2;

class IHostApplication {
 public:
  // Queues the message for the main loop and returns at once.
  virtual void PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) = 0;
  // Hands the message to the main loop and waits until it was handled (runs it at once
  // when called on the main loop's thread); a WM_PLUGIN_MESSAGE also until its answer
  // came. Returns 0 without the handling or the answer when the server is stopping or the
  // program ends meanwhile: a WM_PLUGIN_MESSAGE record's Response then stays empty. The
  // caller must not hold a lock that the main loop may need.
  virtual intptr_t SendMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) = 0;

 protected:
  ~IHostApplication() = default;
};

}  // namespace korva
