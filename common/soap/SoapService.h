// TSoapService: one SOAP 1.1 service, RPC style, SOAP-encoded, UTF-8, described once by
// its operations and types; that description reads requests, writes replies and
// generates the WSDL, so the three cannot disagree.
//
// A request is an Envelope whose Body holds one element named after the operation (in
// any namespace) with one child per parameter, found by name (exactly, then ignoring
// case, then by position); values are read tolerantly (SoapEncoding.h). The reply is
// <OpResponse> in the request element's namespace holding one "return" element. Any
// failure is a SOAP 1.1 fault: "SOAP-ENV:Client" for a request we cannot read (not XML,
// not UTF-8, no envelope, unknown operation, missing or malformed parameter),
// "SOAP-ENV:Server" for an exception of the operation, faultstring = its message. A fault
// goes out with HTTP status 500.
//
// Threads: a service is built once and then only read; Dispatch runs concurrently on the
// HTTP handler threads, and the operations' invokers must be thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/soap/SoapType.h"

namespace korva {

struct TSoapParameter {
  std::string Name;
  const TSoapType* Type;
};

struct TSoapOperation {
  std::string Name;
  std::vector<TSoapParameter> Parameters;
  const TSoapType* Result;
  // Gets one value per parameter, in order (never nil-checked here); returns the result.
  std::function<TSoapValue(const std::vector<TSoapValue>& Arguments)> Invoke;
};

struct TSoapReply {
  bool Fault = false;
  std::string Body;  // the XML text of the response envelope
};

class TSoapService {
 public:
  // Name: the port type ("ISensorManager"). Namespace: the operations' namespace, written
  // into the WSDL. TypesNamespace: the namespace of Types (struct and array types).
  TSoapService(std::string Name, std::string Namespace, std::string TypesNamespace,
               std::vector<const TSoapType*> Types, std::vector<TSoapOperation> Operations);

  const std::string& Name() const { return FName; }
  const std::vector<TSoapOperation>& Operations() const { return FOperations; }

  TSoapReply Dispatch(std::string_view Request) const;
  // The WSDL with its soap:address at Location (the URL requests are posted to).
  std::string Wsdl(const std::string& Location) const;
  // The SOAPAction of an operation: Namespace#Operation.
  std::string SoapAction(const TSoapOperation& Operation) const;

  // A fault envelope (for callers that fail before Dispatch).
  static std::string FaultEnvelope(const std::string& FaultCode, const std::string& FaultString);

 private:
  const TSoapOperation* FindOperation(std::string_view Name) const;

  std::string FName;
  std::string FNamespace;
  std::string FTypesNamespace;
  std::vector<const TSoapType*> FTypes;
  std::vector<TSoapOperation> FOperations;
};

}  // namespace korva
