#include "intake/MicrosSession.h"

#include "common/platform/CodePage.h"
#include "common/platform/TcpServer.h"

namespace korva {

void TMicrosSession::ProcessData() {
  const std::string bytes = IdContext()->ReadToClose(MaxDocumentLength, [this] { Touch(); });
  if (bytes.empty()) return;
  HandOverDocument(AnsiToUtf8(bytes), THandOver::Direct);
}

}  // namespace korva
