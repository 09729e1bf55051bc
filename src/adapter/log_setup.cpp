/*
 * Applies format, level, output and caller reporting to the shared logger, in that order.
 */
#include "adapter/log_setup.hpp"

#include <memory>
#include <string>

#include "base/logger.hpp"
#include "base/rotating_file.hpp"

namespace adapter {

void SetupLog(std::string_view file, std::string_view level, std::string_view format) {
  logging::SetFormat(format == "json" ? logging::Format::kJson : logging::Format::kText);
  logging::Level parsed = logging::ParseLevel(level).value_or(logging::Level::kDebug);
  logging::SetLevel(parsed);
  if (file.empty()) {
    logging::SetSink(nullptr);
  } else {
    logging::SetSink(std::make_shared<logging::RotatingFile>(std::string(file)));
  }
  // Set both ways, so a later call at another level switches the caller names off again.
  logging::SetReportCaller(parsed == logging::Level::kTrace);
}

}  // namespace adapter
