#pragma once
// A log sink that keeps every entry in memory; tests install it to see what
// was logged (LogCapture does it for the life of a test).
//   auto sink = std::make_shared<test_support::MemorySink>();
//   base::logging::SetSink(sink);
//   ...
//   EXPECT_TRUE(sink->Contains("<poller> started"));

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace test_support {

class MemorySink : public base::logging::Sink {
 public:
  base::Status Write(std::string_view entry) override {
    std::lock_guard lk(mu_);
    entries_.emplace_back(entry);
    return {};
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // True when some entry contains `text`.
  bool Contains(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace test_support
