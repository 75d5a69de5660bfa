// Test doubles for the update's host facilities.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "base/fs.h"

namespace tavrel::appupdate::testing {

// Answers each file's signer from a table keyed by the file's name; a
// name the table lacks is unsigned. Installed for one scope.
class FakeSigners : public platform::SignerReader {
 public:
  Result<std::string> ReadSigner(const Context&, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(path);
    auto it = subjects.find(BaseName(path));
    if (it == subjects.end()) return std::string();
    if (it->second.rfind("error:", 0) == 0) return Error(it->second.substr(6));
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, std::string> subjects;  // "error:<text>" fails the query
  std::vector<std::string> asked;
};

class ScopedSigners {
 public:
  using Subjects = std::map<std::string, std::string>;
  explicit ScopedSigners(const Subjects& subjects) : fake_(std::make_shared<FakeSigners>()) {
    fake_->subjects = subjects;
    previous_ = SetSignerReader(fake_);
  }
  ~ScopedSigners() { SetSignerReader(previous_); }
  ScopedSigners(const ScopedSigners&) = delete;
  ScopedSigners& operator=(const ScopedSigners&) = delete;
  FakeSigners& operator*() { return *fake_; }
  FakeSigners* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeSigners> fake_;
  std::shared_ptr<platform::SignerReader> previous_;
};

}  // namespace tavrel::appupdate::testing
