// The test capsule's agent: the /agent WebSocket (server side, text
// frames) on which a prompt arrives as {"text": ...}. Each prompt is one
// turn: one model request (an OpenAI-style chat completion) to the
// session's model base address with its key, the reply sent back as
// {"type":"delta","text":...} and the end as {"type":"turn_complete"}; a
// failed request ends the turn with {"type":"error","error":...}.
// POSIX alone.
#pragma once

#include <functional>
#include <string>

namespace capsule {

// The value of Sec-WebSocket-Accept for the client's key.
std::string WebSocketAccept(const std::string& key);

struct ModelSettings {
  std::string baseURL, apiKey, model;
};

// Answers the upgrade and serves the socket until the client closes it.
// `pending` holds bytes read past the request's head; `settings` gives the
// session's model settings at each turn.
void ServeAgentSocket(int fd, const std::string& key, std::string pending,
                      const std::function<ModelSettings()>& settings);

}  // namespace capsule
