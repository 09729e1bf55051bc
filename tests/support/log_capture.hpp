#pragma once
// Captures what the process logger writes for the life of a test: a memory
// sink replaces the current one, and the level given (if any) is set; the
// sink it replaced and the level are put back when the object goes away.
//   test_support::LogCapture logs(base::logging::Level::kInfo);
//   ...
//   EXPECT_EQ(logs.Count("connected"), 1u);

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "support/memory_sink.hpp"

namespace test_support {

class LogCapture {
 public:
  // Keeps the level the logger has.
  LogCapture() : sink_(std::make_shared<test_support::MemorySink>()), replaced_(base::logging::SetSink(sink_)) {}
  explicit LogCapture(base::logging::Level level) : LogCapture() {
    old_level_ = base::logging::GetLevel();
    base::logging::SetLevel(level);
  }
  ~LogCapture() {
    base::logging::SetSink(replaced_);
    if (old_level_) base::logging::SetLevel(*old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  test_support::MemorySink& sink() const { return *sink_; }
  std::vector<std::string> Entries() const { return sink_->Entries(); }

  // How many entries contain `text`.
  std::size_t Count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : sink_->Entries()) n += e.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }

 private:
  std::shared_ptr<test_support::MemorySink> sink_;
  std::shared_ptr<base::logging::Sink> replaced_;
  std::optional<base::logging::Level> old_level_;
};

}  // namespace test_support
