// The durable side of usage events: an anonymous install id, the last
// version that ran, a queue file that keeps recorded events across failed
// sends and exits, and delivery to the Worker in batches.
//
// Files in "<data folder>/telemetry" (mode 0700): "install-id",
// "last-version", "first-<mark>" and "queue.jsonl", all private (0600).
// Every event is checked against the schema before it is queued; the queue
// keeps the newest 2000 events; a flush removes exactly the events the
// Worker took (202) or refused for good (400).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "telemetry/schema.h"

namespace tavrel::telemetry {

// How batches are sent: the time limit of one whole POST.
struct HttpClient {
  std::optional<Duration> Timeout;
};

// The most events the queue keeps; older ones are dropped.
inline constexpr size_t kMaxQueuedEvents = 2000;
// The longest queue line read back.
inline constexpr size_t kMaxQueueLineBytes = 65536;

// One line of "queue.jsonl".
struct QueuedEvent {
  std::string Name;
  int64_t At = 0;         // epoch milliseconds when recorded
  int64_t SessionID = 0;  // the recording client's run
  Json Fields = Json::object();
};

Status FromJson(const Json& j, QueuedEvent& out);
Json ToJson(const QueuedEvent& e);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when this open made the install id.
  bool FirstRun() const;
  const std::string& InstallID() const;
  // The version in "last-version" before this open replaced it, or "".
  const std::string& PreviousVersion() const;
  // This run's session: epoch milliseconds at open.
  int64_t SessionID() const { return sessionID_; }
  // "<Worker URL>/events", or "" when there is no Worker URL.
  const std::string& Endpoint() const { return endpoint_; }

  // True exactly once per mark name and installation. The name is a code;
  // otherwise "%q is not a usage mark name".
  Result<bool> MarkFirst(std::string_view name);

  // Checks the event against the schema (a refusal is returned and nothing
  // is queued) and appends it to the queue.
  Status Record(std::string_view name, const Values& fields);

  // Sends the queue in batches of one session each, at most the schema's
  // maxEventsPerBatch, and removes what the Worker took or refused.
  Status Flush(const Context& ctx);

  // Deletes the usage folder; from then on the client does nothing.
  Status Erase();

 private:
  friend Result<std::unique_ptr<Client>> Open(const std::string&, std::string_view,
                                              const std::map<std::string, std::string>&,
                                              std::optional<HttpClient>, Clock*);
  Client() = default;

  Status loadInstallID();
  Status rememberVersion();
  std::string path(std::string_view name) const;
  // The queue files; called with mu_ held.
  Result<std::vector<QueuedEvent>> readQueue() const;
  Status writeQueue(const std::vector<QueuedEvent>& events);
  Status appendQueue(const std::string& line);
  Status removeQueue();
  Status dropHead(int64_t count);
  // Whether the flush goes on past this batch, and the batch's error.
  std::pair<bool, Error> send(const Context& ctx, const std::vector<QueuedEvent>& events,
                              size_t from, size_t count) const;
  size_t batchSize(const std::vector<QueuedEvent>& events, size_t from) const;

  // mu_ guards the members below that change (erased_, queued_, dropped_)
  // and the queue files; flushMu_ is held for a whole Flush and taken
  // before mu_.
  mutable std::mutex mu_;
  std::mutex flushMu_;
  std::string dir_;
  Schema schema_;
  std::string installID_;
  bool firstRun_ = false;
  std::string previousVersion_;
  int64_t sessionID_ = 0;
  std::map<std::string, std::string> context_;
  std::string endpoint_;
  bool erased_ = false;
  HttpClient httpClient_;
  Clock* now_ = nullptr;
  int64_t queued_ = 0;
  int64_t dropped_ = 0;
};

// Opens the usage folder of `dataDir` ("telemetry" in it), making the
// install id when there is none. `context` is checked against the schema
// ("telemetry context: ..."). No HTTP client: a 15-second limit per batch;
// no clock: the real one.
Result<std::unique_ptr<Client>> Open(const std::string& dataDir, std::string_view workerURL,
                                     const std::map<std::string, std::string>& context,
                                     std::optional<HttpClient> httpClient = std::nullopt,
                                     Clock* clock = nullptr);

// Deletes the usage folder of `dataDir` when no client is open.
Status Erase(const std::string& dataDir);

// A new random version-4 UUID in lower-case hex, 8-4-4-4-12.
std::string NewInstallID();
// True for a stored id of that form.
bool ValidInstallID(std::string_view text);

}  // namespace tavrel::telemetry
