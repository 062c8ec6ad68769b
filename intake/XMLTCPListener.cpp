#include "intake/XMLTCPListener.h"

#include <exception>
#include <optional>

#include "common/TextUtils.h"
#include "common/platform/Memory.h"
#include "common/platform/TcpServer.h"
#include "intake/MicrosSession.h"
#include "intake/Newpos6Session.h"

namespace korva {

namespace {

// Trailing NUL bytes, which some POS systems append, count as blanks.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// pugixml silently drops text outside the root element; such input is no document.
bool OnlyMarkupAround(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  return first < last && text[first] == '<' && text[last - 1] == '>';
}

bool IsUtf8Name(std::string_view name) { return SameText(name, "utf-8") || SameText(name, "utf8"); }

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The encoding attribute of an XML declaration: [Begin, End) runs from the blanks before
// its name to its closing quote; Value lies between the quotes.
struct TDeclaredEncoding {
  size_t Begin = 0;
  size_t End = 0;
  std::string_view Value;
};

// Finds the first `encoding = "..."` (or '...') that follows a blank, in one pass over
// Declaration: each character is looked at a bounded number of times, whatever the
// peer put there.
std::optional<TDeclaredEncoding> FindDeclaredEncoding(std::string_view Declaration) {
  constexpr std::string_view kName = "encoding";
  const size_t size = Declaration.size();
  for (size_t at = Declaration.find(kName); at != std::string_view::npos; at = Declaration.find(kName, at + 1)) {
    if (at == 0 || !IsXmlBlank(Declaration[at - 1])) continue;
    size_t i = at + kName.size();
    while (i < size && IsXmlBlank(Declaration[i])) ++i;
    if (i == size || Declaration[i] != '=') continue;
    ++i;
    while (i < size && IsXmlBlank(Declaration[i])) ++i;
    if (i == size || (Declaration[i] != '"' && Declaration[i] != '\'')) continue;
    const size_t close = Declaration.find_first_of("\"'", i + 1);
    if (close == std::string_view::npos) return std::nullopt;  // no quote follows at all
    if (Declaration[close] != Declaration[i]) continue;
    size_t begin = at;
    while (begin > 0 && IsXmlBlank(Declaration[begin - 1])) --begin;
    return TDeclaredEncoding{begin, close + 1, Declaration.substr(i + 1, close - i - 1)};
  }
  return std::nullopt;
}

}  // namespace

bool ParseXMLDocument(std::string_view Text, pugi::xml_document& Document, std::string& Error) {
  const pugi::xml_parse_result result =
      Document.load_buffer(Text.data(), Text.size(),
                           pugi::parse_default | pugi::parse_comments | pugi::parse_declaration,
                           pugi::encoding_utf8);
  if (!result) {
    Error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  int roots = 0;
  for (const pugi::xml_node& node : Document.children())
    if (node.type() == pugi::node_element) ++roots;
  if (roots != 1 || !OnlyMarkupAround(Text)) {
    Error = "Text outside the root element";
    Document.reset();
    return false;
  }
  // The text was decoded before parsing: a declared 8-bit encoding no longer describes
  // the document, whose saved copies are UTF-8.
  pugi::xml_node declaration = Document.first_child();
  if (declaration.type() == pugi::node_declaration && !IsUtf8Name(declaration.attribute("encoding").value()))
    declaration.remove_attribute("encoding");
  return true;
}

void RemoveDeclaredEncoding(std::string& Text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const size_t start = Text.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
  if (Text.compare(start, 5, "<?xml") != 0) return;
  const size_t end = Text.find("?>", start);
  if (end == std::string::npos) return;
  const std::optional<TDeclaredEncoding> encoding =
      FindDeclaredEncoding(std::string_view(Text).substr(start, end - start));
  if (!encoding || IsUtf8Name(encoding->Value)) return;
  Text.erase(start + encoding->Begin, encoding->End - encoding->Begin);
}

// ---------------------------------------------------------------------------------------
// TXMLTCPListener

TXMLTCPListener::TXMLTCPListener(size_t PoolSize, IClock& Clock) : TCustomTCPListener(PoolSize, Clock) {}

TXMLTCPListener::~TXMLTCPListener() { ShutdownListener(); }

TSessionClass TXMLTCPListener::GetSessionClass() {
  switch (FListenerType.load()) {
    case TListenerType::ltMicros:
    case TListenerType::ltSimphony:
      return &CreateSession<TMicrosSession>;
    case TListenerType::ltNewpos6:
      return &CreateSession<TNewpos6Session>;
    case TListenerType::ltNewpos6Extended:
      return &CreateSession<TNewpos6ExtSession>;
    default:
      return nullptr;
  }
}

void TXMLTCPListener::OpenListener(uint16_t APort, TListenerType AListenerType) {
  SetDefaultPort(APort);
  FListenerType = AListenerType;
  SetActive(true);
}

void TXMLTCPListener::CloseListener() { SetActive(false); }

void TXMLTCPListener::SetSynchronized(bool Value) {
  if (Value == FSynchronized) return;
  const bool wasActive = GetActive();
  SetActive(false);
  FSynchronized = Value;
  SetActive(wasActive);
}

void TXMLTCPListener::SetOnXML(TNotifyEventXML Event) {
  std::lock_guard lock(FEventLock);
  FOnXML = std::move(Event);
}

void TXMLTCPListener::SetMainThreadRunner(TMainThreadRunner Runner) {
  std::lock_guard lock(FEventLock);
  FMainThreadRunner = std::move(Runner);
}

void TXMLTCPListener::DoXML(const pugi::xml_document& NewDocument, const std::string& Text,
                            const std::string& RemoteIP) {
  TNotifyEventXML event;
  {
    std::lock_guard lock(FEventLock);
    event = FOnXML;
  }
  if (event) event(this, NewDocument, Text, RemoteIP);
}

void TXMLTCPListener::RunSynchronized(const std::function<void()>& Work) {
  TMainThreadRunner runner;
  if (FSynchronized) {
    std::lock_guard lock(FEventLock);
    runner = FMainThreadRunner;
  }
  if (!runner) {
    Work();
    return;
  }
  bool ran = false;
  std::exception_ptr failure;
  runner([&] {
    ran = true;
    try {
      Work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if (!ran) throw Exception("The main thread did not take the document; it was dropped");
}

// ---------------------------------------------------------------------------------------
// TXMLClientSession

TXMLTCPListener* TXMLClientSession::Listener() const {
  return dynamic_cast<TXMLTCPListener*>(Owner());
}

void TXMLClientSession::NotifyXML(const pugi::xml_document& Document, const std::string& Text) {
  TXMLTCPListener* listener = Listener();
  if (!listener) return;
  const std::string peer = IdContext() ? IdContext()->PeerIP() : std::string();
  listener->DoXML(Document, Text, peer);
}

void TXMLClientSession::HandOver(std::shared_ptr<std::string> Bytes, TDecoder Decode, THandOver Mode,
                                 std::shared_ptr<TByteLease> Lease, std::function<void()> Next) {
  IdContext()->RunWork(
      [this, Bytes, Decode, Mode] {
        const size_t size = Bytes->size();
        std::string text = Decode(*Bytes);
        std::string().swap(*Bytes);  // one copy of the document at a time
        try {
          HandOverDocument(std::move(text), Mode);
        } catch (...) {
          if (size >= LargeDocumentBytes) ReturnFreeMemory();
          throw;
        }
        // Everything the document became on this thread is freed by now.
        if (size >= LargeDocumentBytes) ReturnFreeMemory();
      },
      [this, Lease, Next](std::exception_ptr Error) {
        Lease->ShrinkTo(0);
        if (Error) return Fail(Error);
        Next();
      });
}

void TXMLClientSession::ReadUnframedDocument(TDecoder Decode, THandOver Mode) {
  ReadMore(Decode, Mode, std::make_shared<std::string>(), std::make_shared<TByteLease>());
}

void TXMLClientSession::ReadMore(TDecoder Decode, THandOver Mode, std::shared_ptr<std::string> Bytes,
                                 std::shared_ptr<TByteLease> Held) {
  TTcpConnection& connection = *IdContext();
  connection.AcquireBytes(UnframedChunkLease, [=, this, &connection](std::shared_ptr<TByteLease> Lease) {
    connection.ReadSome([=, this, &connection](std::exception_ptr Error, std::string Chunk) {
      if (Error) return Fail(Error);
      if (Chunk.empty()) {  // the peer's close ends the document
        if (Bytes->empty()) return connection.Close();
        return HandOver(Bytes, Decode, Mode, Held, [&connection] { connection.Close(); });
      }
      Touch();
      if (Bytes->size() + Chunk.size() > MaxDocumentLength)
        return Fail(std::make_exception_ptr(Exception("Received data exceeds the maximum of " +
                                                      std::to_string(MaxDocumentLength) + " bytes")));
      Bytes->append(Chunk);
      Lease->ShrinkTo(Chunk.size());
      Held->Absorb(std::move(*Lease));
      ReadMore(Decode, Mode, Bytes, Held);
    });
  });
}

void TXMLClientSession::HandOverDocument(std::string Text, THandOver Mode) {
  RemoveDeclaredEncoding(Text);
  pugi::xml_document document;
  std::string error;
  if (!ParseXMLDocument(Text, document, error)) {
    WriteSessionLog(1, "Invalid XML message received. Reason : " + error);
    return;
  }
  TXMLTCPListener* listener = Listener();
  if (Mode == THandOver::Direct || !listener) {
    NotifyXML(document, Text);
    return;
  }
  if (listener->GetLogVerbosity() >= 3)
    WriteSessionLog(3, "New XML message received. Message :\r\n" + Text);
  listener->RunSynchronized([&] { NotifyXML(document, Text); });
}

}  // namespace korva
