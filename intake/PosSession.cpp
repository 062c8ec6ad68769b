#include "intake/PosSession.h"

#include "common/Utilities.h"
#include "common/platform/Clock.h"
#include "common/platform/Memory.h"
#include "common/platform/PeerShares.h"
#include "common/platform/TcpServer.h"
#include "intake/XMLTCPListener.h"

namespace korva {

// ---------------------------------------------------------------------------------------
// TPosSession

TPosSession::TPosSession(TXMLTCPListener& Owner, TTcpConnection& Connection)
    : FSessionID(Owner.GetNextSessionID()), FConnection(Connection), FOwner(Owner), FLastTick(Ticks()) {}

uint32_t TPosSession::Ticks() const { return FOwner.Clock().Ticks(); }

void TPosSession::Touch() { FLastTick = Ticks(); }

bool TPosSession::IsStalled() const {
  return !FHandingOver && Ticks() - FLastTick.load() > FOwner.GetTimeout();
}

void TPosSession::Fail(std::exception_ptr Error) { FOwner.HandleSessionError(FConnection, Error); }

void TPosSession::WriteSessionLog(int LogLevel, const std::string& Text) const {
  if (LogLevel > FOwner.GetLogVerbosity()) return;
  const std::string peer = FConnection.PeerIP() + ":" + std::to_string(FConnection.PeerPort());
  FOwner.WriteLogEntry(LogLevel, peer + " [" + std::to_string(FSessionID) + "] - " + Text);
}

uint64_t TPosSession::TakeArrival() {
  const uint64_t arrival = FOwner.TakeArrival();
  ExpectStamp(PeerShare(FConnection.PeerIP()), arrival);
  return arrival;
}

void TPosSession::Acknowledged() { FOwner.DoAcknowledged(); }

void TPosSession::HandOver(std::shared_ptr<std::string> Bytes, TDecoder Decode, TMessageLog Log, uint64_t Arrival,
                           std::shared_ptr<TByteLease> Lease, std::function<void()> Next) {
  FHandingOver = true;
  FOwner.HandOverBegun();
  // However the work ends, or when it never runs, the document gives up its place among
  // its peer's stamps (after its stamp, if it took one).
  struct TStampPlace {
    TStampPlace(std::string AKey, uint64_t AArrival) : Key(std::move(AKey)), Arrival(AArrival) {}
    ~TStampPlace() { WithdrawStamp(Key, Arrival); }
    TStampPlace(const TStampPlace&) = delete;
    TStampPlace& operator=(const TStampPlace&) = delete;
    const std::string Key;
    const uint64_t Arrival;
  };
  auto place = std::make_shared<const TStampPlace>(PeerShare(FConnection.PeerIP()), Arrival);
  FConnection.RunWork(
      [self = shared_from_this(), Bytes, Decode, Log, Arrival, place] {
        const size_t size = Bytes->size();
        // Counted as ended however it ends, once what it freed went back (giveBack).
        struct TEnded {
          TXMLTCPListener& Owner;
          size_t Size;
          ~TEnded() { Owner.HandOverEnded(Size); }
        } ended{self->FOwner, size};
        std::string received;
        // Once everything the document became on this thread is freed.
        const auto giveBack = [&received, size] {
          std::string().swap(received);
          if (size >= LargeDocumentBytes) ReturnFreeMemory();
        };
        // Until the owner has the document, a failure (memory running out while it is
        // decoded or parsed) loses all of it: the owner is told, and tells the rest.
        bool handedOver = false;
        try {
          std::string text = Decode(*Bytes);
          // A declared encoding no longer describes the decoded text; the bytes as they
          // came are kept for the document's copy then (received). Otherwise they go now:
          // one copy of the document at a time.
          if (RemoveDeclaredEncoding(text)) received = std::move(*Bytes);
          std::string().swap(*Bytes);
          self->HandOverDocument(std::move(text), received, Log, Arrival, handedOver);
        } catch (const std::exception& e) {
          if (!handedOver) self->FOwner.DoDocumentLost(self->FConnection.PeerIP(), e.what());
          giveBack();
          throw;
        } catch (...) {
          if (!handedOver) self->FOwner.DoDocumentLost(self->FConnection.PeerIP(), "Unknown exception");
          giveBack();
          throw;
        }
        giveBack();
      },
      [self = shared_from_this(), Lease, Next = std::move(Next)](std::exception_ptr Error) {
        Lease->ShrinkTo(0);
        self->FHandingOver = false;
        if (Error) return self->Fail(Error);
        Next();
      });
}

void TPosSession::HandOverDocument(std::string Text, std::string_view Received, TMessageLog Log,
                                   uint64_t Arrival, bool& HandedOver) {
  pugi::xml_document document;
  std::string error;
  if (!ParseXMLDocument(Text, document, error)) {
    WriteSessionLog(1, "Invalid XML message received. Reason : " + error);
    FOwner.DoDocumentLost(FConnection.PeerIP(), "Invalid XML document: " + error);
    return;
  }
  if (Log == TMessageLog::Logged && FOwner.GetLogVerbosity() >= 3)
    WriteSessionLog(3, "New XML message received. Message :\r\n" + Text);
  HandedOver = true;
  FOwner.DoXML(document, Text, Received, FConnection.PeerIP(), Arrival);
}

// ---------------------------------------------------------------------------------------
// TUnframedSession

TUnframedSession::TUnframedSession(TXMLTCPListener& Owner, TTcpConnection& Connection, TDecoder Decode,
                                   TMessageLog Log)
    : TPosSession(Owner, Connection), FDecode(Decode), FLog(Log) {}

void TUnframedSession::Start() {
  Touch();
  Connection().SetActivity(TActivity::Waiting);
  ReadMore(std::make_shared<std::string>(), std::make_shared<TByteLease>());
}

void TUnframedSession::ReadMore(std::shared_ptr<std::string> Bytes, std::shared_ptr<TByteLease> Held) {
  auto self = std::static_pointer_cast<TUnframedSession>(shared_from_this());
  Connection().AcquireBytes(UnframedChunkLease, [self, Bytes, Held](std::shared_ptr<TByteLease> Lease) {
    self->Connection().ReadSome([self, Bytes, Held, Lease](std::exception_ptr Error, std::string Chunk) {
      TTcpConnection& connection = self->Connection();
      if (Error) return self->Fail(Error);
      if (Chunk.empty()) {  // the peer's close ends the document
        if (Bytes->empty()) return connection.Close();
        connection.SetActivity(TActivity::Busy);
        return self->HandOver(Bytes, self->FDecode, self->FLog, self->TakeArrival(), Held,
                              [self] { self->Connection().Close(); });
      }
      self->Touch();
      if (Bytes->empty()) connection.SetActivity(TActivity::Receiving);
      if (Bytes->size() + Chunk.size() > MaxDocumentLength)
        return self->Fail(std::make_exception_ptr(
            Exception("Received data exceeds the maximum of " + std::to_string(MaxDocumentLength) + " bytes")));
      Bytes->append(Chunk);
      Lease->ShrinkTo(Chunk.size());
      Held->Absorb(std::move(*Lease));
      self->ReadMore(Bytes, Held);
    });
  });
}

}  // namespace korva
