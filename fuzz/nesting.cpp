// Deep nesting from a small input, for every reader of outside JSON. Byte 0
// chooses the reader, bytes 1 and 2 the depth (up to 131070 levels), byte 3
// arrays or objects; the rest is the innermost value, wrapped in that many
// levels and placed in a field of the reader's document that takes any value.
// Every reader must refuse or keep such a document without recursing once
// per level.
#include <filesystem>
#include <string>

#include "adapter/auth_records.hpp"
#include "adapter/config_service.hpp"
#include "adapter/router_records.hpp"
#include "bus/message.hpp"
#include "cloud/model.hpp"
#include "framework/hub_info.hpp"
#include "framework/manifest.hpp"
#include "fuzz_support.hpp"

namespace {

struct Reader {
  const char* before;  // the document up to the nested value
  const char* after;   // the rest of the document
  void (*read)(const std::string& document);
};

void ReadMessage(const std::string& document) {
  auto parsed = bus::NewMessageFromBytes(document);
  if (parsed.err || !parsed.msg) return;
  (void)parsed.msg->SerializeToJson();
}

void ReadTokens(const std::string& document) { (void)adapter::ReadTokenResponse(document); }

void ReadExtendedSet(const std::string& document) { (void)adapter::ReadExtendedSetConfig(document); }

void ReadCloudAnswers(const std::string& document) {
  (void)cloud::ReadJson<cloud::ConfigurationResponse>(document);
  (void)cloud::ReadJson<cloud::StateResponse>(document);
  (void)cloud::ReadJson<cloud::UsersResponse>(document);
}

void ReadManifest(const std::string& document) {
  const std::string dir = fuzz::WorkDir() + "/manifest";
  std::filesystem::create_directories(dir + "/defaults");
  fuzz::WriteFile(dir + "/defaults/app-manifest.json", document);
  (void)manifest::NewLoader(dir).Load();
}

void ReadHubInfo(const std::string& document) {
  const std::string path = fuzz::WorkDir() + "/hub.json";
  fuzz::WriteFile(path, document);
  (void)hub::LoadInfo(path);
}

void ReadConfigFile(const std::string& document) {
  const std::string dir = fuzz::WorkDir() + "/config";
  std::filesystem::create_directories(dir + "/data");
  fuzz::WriteFile(dir + "/data/config.json", document);
  (void)adapter::NewConfigService(dir);
}

const Reader kReaders[] = {
    {R"({"type":"cmd.x.y","serv":"adax","val_t":"object","val":)", R"(,"ver":"1","uid":"u"})", ReadMessage},
    {R"({"access_token":"t","scope":)", "}", ReadTokens},
    {R"({"poll_time_min":)", "}", ReadExtendedSet},
    {R"({"users":[{"id":1,"homes":)", "}]}", ReadCloudAnswers},
    {R"({"config_state":)", "}", ReadManifest},
    {R"({"hub_id":)", "}", ReadHubInfo},
    {R"({"log_level":)", "}", ReadConfigFile},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Reader& reader = kReaders[data[0] % std::size(kReaders)];
  const std::size_t depth = ((std::size_t{data[1]} << 8) | data[2]) * 2;
  const bool objects = (data[3] & 1) != 0;
  const std::string_view open = objects ? R"({"a":)" : "[";
  const std::string_view close = objects ? "}" : "]";
  const std::string_view inner = fuzz::AsText(data + 4, size - 4);

  std::string document(reader.before);
  document.reserve(document.size() + depth * (open.size() + close.size()) + inner.size() + 16);
  for (std::size_t i = 0; i < depth; ++i) document += open;
  document += inner.empty() ? std::string_view("0") : inner;
  for (std::size_t i = 0; i < depth; ++i) document += close;
  document += reader.after;
  reader.read(document);
  return 0;
}
