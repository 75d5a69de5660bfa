/*
 * Runs the server side of one WebSocket connection over a descriptor that is already open.
 * ServeAgentSocket writes the upgrade answer, then takes client frames from Frames one by one,
 * joins fragments into messages and passes each text message's prompt to modelReply. Turns run one
 * after another on the calling thread, so a ping that arrives during a model request is answered
 * after it. The descriptor is not closed here.
 */
#include "capsule_agent.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "capsule_digests.h"
#include "capsule_files.h"
#include "capsule_upload.h"

namespace capsule {

namespace {

// Reads a socket's frames with what was read past the upgrade first.
struct Frames {
  int fd;
  std::string buf;

  // Fills `buf` to at least `n` bytes. One read may bring in more than that, and the surplus stays
  // in `buf` for the following frames.
  bool need(size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      ssize_t got = ::read(fd, tmp, sizeof tmp);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  // One frame's opcode and unmasked payload; false at the end of input.
  bool next(int& opcode, bool& fin, std::string& payload) {
    if (!need(2)) return false;
    const unsigned char b0 = static_cast<unsigned char>(buf[0]);
    const unsigned char b1 = static_cast<unsigned char>(buf[1]);
    fin = (b0 & 0x80) != 0;
    opcode = b0 & 0x0f;
    uint64_t len = b1 & 0x7f;
    // `at` walks over the header: 2 bytes, then 0, 2 or 8 of extended length, then 4 of mask if
    // there is one. `buf` is cut only once the whole frame is in.
    size_t at = 2;
    if (len >= 126) {
      // 126 and 127 are markers for a big-endian length that follows in 2 or 8 bytes: 126, 0x01,
      // 0x00 means 256.
      const size_t bytes = len == 126 ? 2 : 8;
      if (!need(at + bytes)) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(buf[at + i]);
      at += bytes;
    }
    // Checked before the payload is read, so a huge announced length does not grow `buf`. The
    // caller sees it as the end of input.
    if (len > (16u << 20)) return false;
    const bool masked = (b1 & 0x80) != 0;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (!need(at + 4)) return false;
      for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[at + i]);
      at += 4;
    }
    if (!need(at + len)) return false;
    payload = buf.substr(at, len);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    buf.erase(0, at + len);
    return true;
  }
};

bool sendFrame(int fd, int opcode, const std::string& payload) {
  std::string frame;
  // The high bit marks a final frame: text (0x1) goes out as 0x81. The length byte's high bit
  // stays clear because a server sends unmasked frames.
  frame += static_cast<char>(0x80 | opcode);
  // The shortest length form that fits is used: 200 bytes are announced as 126, 0, 200.
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (i * 8)) & 0xff);
  }
  return writeAll(fd, frame + payload);
}

// One turn: the model's reply, or the problem in `err`.
bool modelReply(const ModelSettings& s, const std::string& prompt, std::string& reply, std::string& err) {
  if (s.baseURL.empty()) {
    err = "the session names no model address";
    return false;
  }
  // Trailing slashes are dropped so that a base ending in "/v1/" gives "/v1/chat/completions"
  // without a double slash.
  std::string base = s.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string body = "{\"model\":" + quote(s.model) + ",\"max_tokens\":256,\"stream\":false," +
                           "\"messages\":[{\"role\":\"user\",\"content\":" + quote(prompt) + "}]}";
  std::string answer;
  const int status = Send("POST", base + "/chat/completions", "Authorization: Bearer " + s.apiKey + "\r\n", body,
                          "application/json", answer, err);
  if (status < 0) return false;
  if (status < 200 || status > 299) {
    err = "the model answered " + std::to_string(status) + ": " + answer.substr(0, 300);
    return false;
  }
  reply = jsonTextMember(answer, "content");
  return true;
}

}  // namespace

std::string WebSocketAccept(const std::string& key) {
  // The fixed suffix comes from the WebSocket standard. Sha1 returns 20 raw bytes, not hex, so the
  // result has 28 characters.
  return Base64(Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

void ServeAgentSocket(int fd, const std::string& key, std::string pending,
                      const std::function<ModelSettings()>& settings) {
  if (!writeAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + WebSocketAccept(key) + "\r\n\r\n")) {
    return;
  }
  // A client's first frames can arrive together with the request's head, so those bytes must be
  // parsed before any read from the socket.
  Frames in{fd, std::move(pending)};
  std::string message;
  int opcode = 0;
  int messageOpcode = 0;
  bool fin = false;
  std::string payload;
  while (in.next(opcode, fin, payload)) {
    if (opcode == 0x8) {
      // Echoes the close frame's two-byte status code without the reason text; an empty payload
      // gives an empty close frame.
      sendFrame(fd, 0x8, payload.substr(0, 2));
      return;
    }
    // Control frames may arrive between the fragments of a message, so they are handled before
    // `message` and `messageOpcode` are touched.
    if (opcode == 0x9) {
      sendFrame(fd, 0xA, payload);
      continue;
    }
    if (opcode == 0xA) continue;
    // A continuation frame has opcode 0 and keeps the type set by the first fragment.
    if (opcode != 0) messageOpcode = opcode;
    message += payload;
    if (!fin) continue;
    const std::string prompt = jsonTextMember(message, "text");
    // Cleared before the type check, so that a dropped binary message does not run into the next
    // one.
    message.clear();
    if (messageOpcode != 0x1) continue;
    sendFrame(fd, 0x1, "{\"type\":\"turn_started\"}");
    std::string reply, err;
    if (!modelReply(settings(), prompt, reply, err)) {
      sendFrame(fd, 0x1, "{\"type\":\"error\",\"error\":" + quote(err) + "}");
      // A failed request ends the turn but not the connection, and no turn_complete follows it.
      continue;
    }
    sendFrame(fd, 0x1, "{\"type\":\"delta\",\"text\":" + quote(reply) + "}");
    sendFrame(fd, 0x1, "{\"type\":\"turn_complete\"}");
  }
}

}  // namespace capsule
