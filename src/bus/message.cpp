#include "bus/message.hpp"

// The parser and writer are being completed; until then every operation
// reports that it is unavailable.
namespace bus {

std::string ValueText(const MsgValue&) { return "<nil>"; }
Result<std::string> QuibMessage::SerializeToJson() const { return Error("not available yet"); }
Result<std::string> QuibMessage::GetStringValue() const { return Error("not available yet"); }
Result<const StrMap*> QuibMessage::GetStrMapValue() const { return Error("not available yet"); }
QuibMessage NewMessage(std::string type, std::string service, std::string valueType, MsgValue value,
                       std::optional<bus::Props> props, std::optional<bus::Tags> tags, const QuibMessage*) {
  QuibMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = std::string(1, '1');
  return m;
}
Parsed NewMessageFromBytes(std::string_view) { return Parsed{nullptr, Error("not available yet")}; }
std::string FormatCreationTime(std::chrono::system_clock::time_point) { return {}; }
std::string NewUuid() { return {}; }

}  // namespace bus
