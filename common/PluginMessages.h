// The plug-in message codes of the whole system and the names registered for the others.
//
// Every message to the plug-ins is an integer code and a text. Codes below 1000 are fixed
// here; the message registry hands out codes from 1000 up for the names below.
#pragma once

#include <cstdint>
#include <string>

#include "common/interfaces/Messages.h"

namespace korva {

constexpr int pnSensorRegistered = 1;     // {"sensorkey","channels","statuscode":1}
constexpr int pnSensorUnregistered = 2;   // the same form, statuscode 2
constexpr int pnSensorStatus = 4;         // the channels written, statuscode 4
constexpr int pnOrderEntryChanged = 8;    // {"workstationid":"N"}
constexpr int pnNewOrderDocument = 16;    // the order document as received
constexpr int pnSensorData = 32;          // the sensor data as JSON
constexpr int pnReconfigurePlugins = 256; // empty; handled by the plug-in manager, never broadcast

constexpr char ScanResponseMessageName[] = "CODPlugin.ScanResponse";
constexpr char SendTcpMessageName[] = "CODPlugin.SendTcpMessage";
constexpr char SendRESTMessageName[] = "CODPlugin.SendRESTMessage";

// The text broadcast for a send request: {"lparam":<address of Message>,"wparam":<code>},
// both signed decimal integers (the server program's main loop writes it).
std::string PluginMessageParams(const TNP6IntegratorTCPMessage* Message, int MessageId);
// The request a send-request text carries; nullptr when the text is not such a text.
// The record belongs to the requester, who waits until the broadcast has returned.
TNP6IntegratorTCPMessage* PluginMessageRecord(const std::string& Params);

}  // namespace korva
