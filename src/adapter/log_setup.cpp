#include "adapter/log_setup.hpp"

#include <memory>
#include <string>

#include "base/logger.hpp"
#include "base/rotating_file.hpp"

namespace adapter {

void SetupLog(std::string_view file, std::string_view level, std::string_view format) {
  base::logging::SetFormat(format == "json" ? base::logging::Format::kJson : base::logging::Format::kText);
  base::logging::Level parsed = base::logging::ParseLevel(level).value_or(base::logging::Level::kDebug);
  base::logging::SetLevel(parsed);
  if (file.empty()) {
    base::logging::SetSink(nullptr);
  } else {
    base::logging::SetSink(std::make_shared<base::logging::RotatingFile>(std::string(file)));
  }
  base::logging::SetReportCaller(parsed == base::logging::Level::kTrace);
}

}  // namespace adapter
