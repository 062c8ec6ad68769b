// Many GET (or POST) requests from one peer address over keep-alive connections, the way a client
// that floods a server's routes sends them: fast, without a process per request.
//
//   const std::vector<unsigned> statuses = KeepAliveGets(Port, "127.0.0.5", {"/rest/connect?appid=X"});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korva::test {

// Asks GET Path of 127.0.0.1:Port for each of Paths in turn, on one keep-alive connection
// from the loopback address Source (any of 127.0.0.0/8; a new connection when the server
// closes one), and returns the statuses, 0 for a request that got no answer.
std::vector<unsigned> KeepAliveGets(uint16_t Port, const std::string& Source, const std::vector<std::string>& Paths);

// The same for POST Path of each of Bodies (of ContentType), with the answers' bodies in
// Answers when given.
std::vector<unsigned> KeepAlivePosts(uint16_t Port, const std::string& Source, const std::string& Path,
                                     const std::string& ContentType, const std::vector<std::string>& Bodies,
                                     std::vector<std::string>* Answers = nullptr);

}  // namespace korva::test
