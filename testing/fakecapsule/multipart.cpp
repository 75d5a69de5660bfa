/*
 * Splits a multipart body into parts while it arrives. Feed appends each chunk to one buffer and
 * runs step until it can go no further without more input. Each step consumes what it recognises
 * and moves the state: preamble, boundary line, headers, data, then back to the boundary line or
 * on to done. The callbacks run inside Feed, in the order begin, data, end for a part, and Finish
 * must follow the last chunk to detect a cut body.
 */
#include "testing/fakecapsule/multipart.h"

#include "base/text.h"

namespace tavrel::fakecapsule {

std::string HeaderParam(std::string_view value, std::string_view param) {
  for (const std::string& piece : Split(value, ";")) {
    std::string p = TrimSpace(piece);
    size_t eq = p.find('=');
    if (eq == std::string::npos || !EqualFold(TrimSpace(p.substr(0, eq)), param)) continue;
    std::string v = TrimSpace(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash is dropped and the character after it kept, so \" yields a plain quote. The
        // bound keeps the closing quote from being taken as the escaped character.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return v;
  }
  return "";
}

std::string MultipartBoundary(std::string_view contentType) {
  if (!HasPrefix(ToLowerASCII(TrimSpace(contentType)), "multipart/")) return "";
  // Lower-casing served the type test alone; the boundary is taken from the original text because
  // its case matters.
  return HeaderParam(contentType, "boundary");
}

MultipartReader::MultipartReader(std::string boundary, Callbacks cb)
    : delimiter_("\r\n--" + boundary), cb_(std::move(cb)) {
  // The first boundary may open the body without a preceding line end.
  buf_ = "\r\n";
}

Status MultipartReader::Feed(std::string_view chunk) {
  buf_.append(chunk);
  bool progressed = true;
  while (progressed && state_ != State::Done) {
    progressed = false;
    TAVREL_TRY(step(progressed));
  }
  return OK();
}

Status MultipartReader::step(bool& progressed) {
  switch (state_) {
    case State::Preamble: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Keeps enough of the tail for a delimiter that is split between chunks.
        if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
        return OK();
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::AfterBoundary;
      progressed = true;
      return OK();
    }
    case State::AfterBoundary: {
      // Both bytes are needed to tell "--", the end of the body, from "\r\n", the start of another
      // part.
      if (buf_.size() < 2) return OK();
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
      } else if (buf_.compare(0, 2, "\r\n") == 0) {
        state_ = State::Headers;
      } else {
        return Error("malformed multipart boundary line");
      }
      buf_.erase(0, 2);
      progressed = true;
      return OK();
    }
    case State::Headers: {
      size_t at = buf_.find("\r\n\r\n");
      if (at == std::string::npos) {
        // Headers are buffered until their blank line, so this limit bounds memory when it does
        // not come.
        if (buf_.size() > (64 << 10)) return Error("multipart part headers too long");
        return OK();
      }
      HttpHeaders h;
      for (const std::string& line : Split(buf_.substr(0, at), "\r\n")) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        h.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
      }
      buf_.erase(0, at + 4);
      if (cb_.begin) TAVREL_TRY(cb_.begin(h));
      state_ = State::Data;
      progressed = true;
      return OK();
    }
    case State::Data: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep a tail that could be the start of the delimiter.
        if (buf_.size() >= delimiter_.size()) {
          // With the 6-byte delimiter "\r\n--B0" and 10 buffered bytes, 5 are handed out and 5
          // stay, as they may begin a delimiter. Progress stays false because only new input can
          // help.
          size_t safe = buf_.size() - (delimiter_.size() - 1);
          if (cb_.data) TAVREL_TRY(cb_.data(std::string_view(buf_).substr(0, safe)));
          buf_.erase(0, safe);
        }
        return OK();
      }
      // An empty part skips the data callback but still gets its end. The view points into the
      // buffer, so it is valid only during the call.
      if (at > 0 && cb_.data) TAVREL_TRY(cb_.data(std::string_view(buf_).substr(0, at)));
      if (cb_.end) TAVREL_TRY(cb_.end());
      buf_.erase(0, at + delimiter_.size());
      state_ = State::AfterBoundary;
      progressed = true;
      return OK();
    }
    case State::Done:
      return OK();
  }
  return OK();
}

Status MultipartReader::Finish() {
  if (state_ != State::Done) return Error("multipart body ended before its closing boundary");
  return OK();
}

}  // namespace tavrel::fakecapsule
