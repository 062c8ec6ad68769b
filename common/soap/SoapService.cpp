/*
 * Runs one SOAP service described by its operations and types. Dispatch parses a request with
 * pugixml, finds the operation, reads each argument through TSoapReader, calls the invoker, and
 * builds the reply envelope with WriteSoapValue. Every failure becomes a fault envelope: read
 * errors, and value errors raised while reading arguments or by the invoker, are rethrown as
 * ESoapClientError and give Client faults. Any other std::exception gives a Server fault. Wsdl
 * renders the WSDL from the same operation and type lists, so names, prefixes and SOAPActions
 * match what Dispatch accepts and writes.
 */
#include "common/soap/SoapService.h"

#include <sstream>

#include <pugixml.hpp>

#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "common/soap/SoapEncoding.h"

namespace korva {

namespace {

constexpr char WsdlNamespace[] = "http://schemas.xmlsoap.org/wsdl/";
constexpr char WsdlSoapNamespace[] = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr char SoapHttpTransport[] = "http://schemas.xmlsoap.org/soap/http";

// A failure to read the request: a Client fault.
class ESoapClientError : public Exception {
 public:
  using Exception::Exception;
};

// Text fit for an XML 1.0 document: valid UTF-8, no control characters but tab and line
// breaks.
std::string XmlText(std::string_view Text) {
  // Each byte below 0x20 other than tab, LF and CR becomes '?', one for one, so the length is
  // unchanged. Bytes of multibyte UTF-8 sequences are all 0x80 or above and are never touched.
  std::string text = ToValidUtf8(Text);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
  return text;
}

// Returns the Body, not the Envelope; callers reach the Envelope through parent(), as Dispatch
// does to bind NS2. The SOAP-ENV, xsd, xsi and SOAP-ENC prefixes bound here are the ones
// WriteSoapValue writes.
pugi::xml_node NewEnvelope(pugi::xml_document& Document) {
  pugi::xml_node declaration = Document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node envelope = Document.append_child("SOAP-ENV:Envelope");
  envelope.append_attribute("xmlns:SOAP-ENV") = SoapEnvelopeNamespace;
  envelope.append_attribute("xmlns:xsd") = XmlSchemaNamespace;
  envelope.append_attribute("xmlns:xsi") = XmlSchemaInstanceNamespace;
  envelope.append_attribute("xmlns:SOAP-ENC") = SoapEncodingNamespace;
  pugi::xml_node body = envelope.append_child("SOAP-ENV:Body");
  body.append_attribute("SOAP-ENV:encodingStyle") = SoapEncodingNamespace;
  return body;
}

std::string Text(const pugi::xml_document& Document) {
  std::ostringstream out;
  // format_raw adds no indentation or line breaks, so the envelope goes out as one line.
  Document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The namespace URI bound to the prefix of Node's name, looked up through its ancestors.
std::string NamespaceOf(const pugi::xml_node& Node) {
  const std::string_view name = Node.name();
  const size_t colon = name.find(':');
  // An unprefixed name looks up the default namespace attribute "xmlns", while "m:Op" looks up
  // "xmlns:m". When no ancestor binds it, the walk ends past the document node and the result is
  // empty.
  const std::string attribute = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node node = Node; node; node = node.parent())
    if (pugi::xml_attribute bound = node.attribute(attribute.c_str())) return bound.value();
  return {};
}

// Skips declarations, comments and whitespace text, so the envelope is found after an XML
// declaration or a leading comment.
pugi::xml_node FirstElement(const pugi::xml_node& Node) {
  for (pugi::xml_node child : Node.children())
    if (child.type() == pugi::node_element) return child;
  return {};
}

// Exact local name first, then the first child matching ignoring case, then the child element at
// the parameter's position. For parameter "Id" at position 1: with children <a/><ID/>, <ID/>
// matches ignoring case; with <x/><y/>, nothing matches and position 1 picks <y/>.
pugi::xml_node ParameterElement(const pugi::xml_node& Call, const std::string& Name, size_t Position) {
  if (pugi::xml_node exact = ChildByLocalName(Call, Name)) return exact;
  std::vector<pugi::xml_node> elements;
  for (pugi::xml_node child : Call.children()) {
    if (child.type() != pugi::node_element) continue;
    if (SameText(LocalName(child.name()), Name)) return child;
    elements.push_back(child);
  }
  return Position < elements.size() ? elements[Position] : pugi::xml_node();
}

}  // namespace

TSoapService::TSoapService(std::string Name, std::string Namespace, std::string TypesNamespace,
                           std::vector<const TSoapType*> Types, std::vector<TSoapOperation> Operations)
    : FName(std::move(Name)),
      FNamespace(std::move(Namespace)),
      FTypesNamespace(std::move(TypesNamespace)),
      FTypes(std::move(Types)),
      FOperations(std::move(Operations)) {}

// Exact matches are tried across all operations before any case-insensitive match, so an exact
// name wins even over an earlier operation that matches ignoring case.
const TSoapOperation* TSoapService::FindOperation(std::string_view Name) const {
  for (const TSoapOperation& operation : FOperations)
    if (operation.Name == Name) return &operation;
  for (const TSoapOperation& operation : FOperations)
    if (SameText(operation.Name, Name)) return &operation;
  return nullptr;
}

// Namespace "urn:X" and operation "Get" give "urn:X#Get".
std::string TSoapService::SoapAction(const TSoapOperation& Operation) const {
  return FNamespace + "#" + Operation.Name;
}

// The fault code goes in as given; only the fault string passes through XmlText, since it can
// carry request text or an exception message.
std::string TSoapService::FaultEnvelope(const std::string& FaultCode, const std::string& FaultString) {
  pugi::xml_document document;
  pugi::xml_node fault = NewEnvelope(document).append_child("SOAP-ENV:Fault");
  fault.append_child("faultcode").text().set(FaultCode.c_str());
  fault.append_child("faultstring").text().set(XmlText(FaultString).c_str());
  return Text(document);
}

TSoapReply TSoapService::Dispatch(std::string_view Request) const {
  try {
    // UTF-8 is checked before parsing, and pugixml is told encoding_utf8 so it does not pick an
    // encoding from a BOM or the declaration.
    if (!IsValidUtf8(Request)) throw ESoapClientError("The request is not UTF-8 text");
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(Request.data(), Request.size(), pugi::parse_default,
                                                               pugi::encoding_utf8);
    if (!parsed)
      throw ESoapClientError(std::string("The request is not XML: ") + parsed.description() + " at offset " +
                             std::to_string(parsed.offset));
    const pugi::xml_node envelope = FirstElement(document);
    // Only the local name is compared, so the envelope's namespace is not checked. An empty
    // document gives a null node with an empty name, which fails here.
    if (LocalName(envelope.name()) != "Envelope") throw ESoapClientError("The request holds no SOAP envelope");
    // A missing Body yields a null node whose FirstElement is null as well, so a missing Body and
    // an empty Body both fail at the next check.
    const pugi::xml_node call = FirstElement(ChildByLocalName(envelope, "Body"));
    if (!call) throw ESoapClientError("The SOAP body holds no operation");
    const std::string_view operationName = LocalName(call.name());
    const TSoapOperation* operation = FindOperation(operationName);
    if (!operation)
      throw ESoapClientError("No method named '" + std::string(operationName) + "' is supported by interface '" + FName +
                             "'");

    // The reader indexes the whole document, so href targets may sit anywhere, for example as
    // multiRef elements beside the call in the Body.
    const TSoapReader reader(document);
    std::vector<TSoapValue> arguments;
    // Parameters are read in declaration order, and the index i feeds the positional fallback. The
    // first missing or unreadable parameter ends the loop with a Client fault.
    for (size_t i = 0; i < operation->Parameters.size(); ++i) {
      const TSoapParameter& parameter = operation->Parameters[i];
      const pugi::xml_node element = ParameterElement(call, parameter.Name, i);
      if (!element) throw ESoapClientError("Parameter '" + parameter.Name + "' is missing");
      try {
        // Value errors become Client faults with the same message; any other exception from
        // reading falls through to the Server fault.
        arguments.push_back(reader.Read(element, *parameter.Type));
      } catch (const ESoapValueError& e) {
        throw ESoapClientError(e.what());
      }
    }

    TSoapValue result;
    try {
      // An ESoapValueError thrown by the invoker, such as a failed ParseSoapInteger on an
      // argument, is a Client fault; any other exception is a Server fault.
      result = operation->Invoke(arguments);
    } catch (const ESoapValueError& e) {
      throw ESoapClientError(e.what());
    }

    pugi::xml_document reply;
    pugi::xml_node body = NewEnvelope(reply);
    // NS2 is bound on the Envelope to the types namespace, matching the prefix passed to
    // WriteSoapValue below.
    body.parent().append_attribute("xmlns:NS2") = FTypesNamespace.c_str();
    pugi::xml_node response = body.append_child(("NS1:" + operation->Name + "Response").c_str());
    const std::string requestNamespace = NamespaceOf(call);
    // The response echoes the namespace bound to the request's operation element. FNamespace is
    // used only when that prefix is unbound, so a client gets back the namespace it sent.
    response.append_attribute("xmlns:NS1") = (requestNamespace.empty() ? FNamespace : requestNamespace).c_str();
    // Empty text is left as it is; non-empty top-level text goes through XmlText before it is
    // written.
    if (result.Text.size()) result.Text = XmlText(result.Text);
    WriteSoapValue(response.append_child("return"), result, *operation->Result, "NS2");
    return {false, Text(reply)};
  } catch (const ESoapClientError& e) {
    return {true, FaultEnvelope("SOAP-ENV:Client", e.what())};
  } catch (const std::exception& e) {
    return {true, FaultEnvelope("SOAP-ENV:Server", e.what())};
  }
}

// Emits types, one Request/Response message pair per operation, the portType, an rpc/encoded
// binding, and the service. The names tie these parts together: messages "<Op>Request" and
// "<Op>Response", binding "<Name>binding", port "<Name>Port", service "<Name>service".
std::string TSoapService::Wsdl(const std::string& Location) const {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node definitions = document.append_child("definitions");
  definitions.append_attribute("xmlns") = WsdlNamespace;
  definitions.append_attribute("xmlns:xs") = XmlSchemaNamespace;
  definitions.append_attribute("name") = (FName + "service").c_str();
  definitions.append_attribute("targetNamespace") = FNamespace.c_str();
  definitions.append_attribute("xmlns:tns") = FNamespace.c_str();
  definitions.append_attribute("xmlns:soap") = WsdlSoapNamespace;
  definitions.append_attribute("xmlns:soapenc") = SoapEncodingNamespace;
  definitions.append_attribute("xmlns:wsdl") = WsdlNamespace;
  definitions.append_attribute("xmlns:ns1") = FTypesNamespace.c_str();

  // Scalars map to xs:, so Int gives "xs:int"; struct and array types map to ns1:, which is bound
  // to FTypesNamespace.
  const auto typeName = [](const TSoapType& Type) { return (Type.IsScalar() ? "xs:" : "ns1:") + Type.Name(); };

  pugi::xml_node schema = definitions.append_child("types").append_child("xs:schema");
  schema.append_attribute("targetNamespace") = FTypesNamespace.c_str();
  schema.append_attribute("xmlns") = FTypesNamespace.c_str();
  schema.append_child("xs:import").append_attribute("namespace") = SoapEncodingNamespace;
  // Only the types listed in FTypes get a complexType. An array becomes a soapenc:Array
  // restriction (an array of int gives wsdl:arrayType "xs:int[]"), and every other type gets a
  // sequence of its members.
  for (const TSoapType* type : FTypes) {
    pugi::xml_node complexType = schema.append_child("xs:complexType");
    complexType.append_attribute("name") = type->Name().c_str();
    if (type->Kind() == TSoapType::TKind::skArray) {
      pugi::xml_node restriction = complexType.append_child("xs:complexContent").append_child("xs:restriction");
      restriction.append_attribute("base") = "soapenc:Array";
      pugi::xml_node attribute = restriction.append_child("xs:attribute");
      attribute.append_attribute("ref") = "soapenc:arrayType";
      attribute.append_attribute("wsdl:arrayType") = (typeName(*type->Item()) + "[]").c_str();
      continue;
    }
    pugi::xml_node sequence = complexType.append_child("xs:sequence");
    for (const TSoapType::TMember& member : type->Members()) {
      pugi::xml_node element = sequence.append_child("xs:element");
      element.append_attribute("name") = member.Name.c_str();
      element.append_attribute("type") = typeName(*member.Type).c_str();
    }
  }

  for (const TSoapOperation& operation : FOperations) {
    pugi::xml_node request = definitions.append_child("message");
    request.append_attribute("name") = (operation.Name + "Request").c_str();
    for (const TSoapParameter& parameter : operation.Parameters) {
      pugi::xml_node part = request.append_child("part");
      part.append_attribute("name") = parameter.Name.c_str();
      part.append_attribute("type") = typeName(*parameter.Type).c_str();
    }
    pugi::xml_node response = definitions.append_child("message");
    response.append_attribute("name") = (operation.Name + "Response").c_str();
    pugi::xml_node part = response.append_child("part");
    part.append_attribute("name") = "return";
    part.append_attribute("type") = typeName(*operation.Result).c_str();
  }

  pugi::xml_node portType = definitions.append_child("portType");
  portType.append_attribute("name") = FName.c_str();
  for (const TSoapOperation& operation : FOperations) {
    pugi::xml_node node = portType.append_child("operation");
    node.append_attribute("name") = operation.Name.c_str();
    node.append_child("input").append_attribute("message") = ("tns:" + operation.Name + "Request").c_str();
    node.append_child("output").append_attribute("message") = ("tns:" + operation.Name + "Response").c_str();
  }

  pugi::xml_node binding = definitions.append_child("binding");
  binding.append_attribute("name") = (FName + "binding").c_str();
  binding.append_attribute("type") = ("tns:" + FName).c_str();
  pugi::xml_node soapBinding = binding.append_child("soap:binding");
  soapBinding.append_attribute("style") = "rpc";
  soapBinding.append_attribute("transport") = SoapHttpTransport;
  for (const TSoapOperation& operation : FOperations) {
    pugi::xml_node node = binding.append_child("operation");
    node.append_attribute("name") = operation.Name.c_str();
    pugi::xml_node soapOperation = node.append_child("soap:operation");
    // soapAction and the body namespace both come from FNamespace, the same string SoapAction
    // uses.
    soapOperation.append_attribute("soapAction") = SoapAction(operation).c_str();
    soapOperation.append_attribute("style") = "rpc";
    for (const char* direction : {"input", "output"}) {
      pugi::xml_node body = node.append_child(direction).append_child("soap:body");
      body.append_attribute("use") = "encoded";
      body.append_attribute("encodingStyle") = SoapEncodingNamespace;
      body.append_attribute("namespace") = FNamespace.c_str();
    }
  }

  pugi::xml_node service = definitions.append_child("service");
  service.append_attribute("name") = (FName + "service").c_str();
  pugi::xml_node port = service.append_child("port");
  port.append_attribute("name") = (FName + "Port").c_str();
  port.append_attribute("binding") = ("tns:" + FName + "binding").c_str();
  // Location is the only caller-supplied text in the WSDL, and it passes through XmlText.
  port.append_child("soap:address").append_attribute("location") = XmlText(Location).c_str();

  std::ostringstream out;
  // Indented with two spaces, unlike the single-line replies built by Text.
  document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

}  // namespace korva
