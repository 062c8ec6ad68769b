/*
 * Reads the unframed document, converting ANSI text to UTF-8, and hands it over directly.
 */
#include "intake/MicrosSession.h"

#include "common/platform/CodePage.h"
#include "common/platform/TcpServer.h"

namespace korva {

void TMicrosSession::ProcessData() { ReadUnframedDocument(&AnsiToUtf8, THandOver::Direct); }

}  // namespace korva
