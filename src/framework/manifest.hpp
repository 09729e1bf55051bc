#pragma once
// The app manifest: how the app presents itself to the hub's user interface
// (configuration entries, UI blocks, buttons, login method, start-up flow,
// services). Its content comes from "app-manifest.json", installed with the
// app in the work directory's "defaults" folder; a "data/app-manifest.json"
// is layered on top when present, each file falling back to the layer below
// it when it cannot be used. The files are only read, and every Load
// reads them again, so a change made to one loaded manifest never reaches
// the next.
//
// Records are written with their keys in declared order. Fields that hold any
// JSON value keep what the file holds there. Text fields absent from the file
// are empty, flags false; absent lists and labels are written as null.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bus/inclusion_report.hpp"
#include "framework/lifecycle.hpp"

namespace manifest {

inline constexpr std::string_view kFileName = "app-manifest.json";

// Language code -> label in that language; written with its keys ascending.
using MultilingualLabel = std::map<std::string, std::string>;

struct AppConfigUI {
  std::string Type;       // "type"
  nlohmann::json Select;  // "select", any JSON value

  bool operator==(const AppConfigUI&) const = default;
};

struct Value {
  nlohmann::json Default;  // "default", any JSON value

  bool operator==(const Value&) const = default;
};

// One configuration entry.
struct AppConfig {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  std::string ValT;                        // "val_t", the bus value type of the entry
  AppConfigUI UI;                          // "ui"
  Value Val;                               // "val"
  bool IsRequired = false;                 // "is_required"
  std::string ConfigPoint;                 // "config_point"
  bool Hidden = false;                     // "hidden"

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }
  bool operator==(const AppConfig&) const = default;
};

// One UI block.
struct AppUBLock {
  std::string ID;                                  // "id"
  std::optional<MultilingualLabel> Header;         // "header"
  std::optional<MultilingualLabel> Text;           // "text"
  std::optional<std::vector<std::string>> Configs;  // "configs", ids of configuration entries
  std::optional<std::vector<std::string>> Buttons;  // "buttons", ids of buttons
  std::optional<MultilingualLabel> Footer;         // "footer"
  bool Hidden = false;                             // "hidden"

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }
  bool operator==(const AppUBLock&) const = default;
};

// The bus request a button sends.
struct UIButtonRequest {
  std::string Serv;   // "serv"
  std::string IntfT;  // "intf_t"
  std::string Val;    // "val"

  bool operator==(const UIButtonRequest&) const = default;
};

struct UIButton {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  UIButtonRequest Req;                     // "req"
  bool Hidden = false;                     // "hidden"

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }
  bool operator==(const UIButton&) const = default;
};

// The login method.
struct AppAuth {
  std::string Type;                   // "type"
  std::string CodeGrantLoginPageURL;  // "code_grant_login_page_url"
  std::string RedirectURL;            // "redirect_url"
  std::string ClientID;               // "client_id"
  std::string Secret;                 // "secret"
  std::string PartnerID;              // "partner_id"
  std::string AuthEndpoint;           // "auth_endpoint"

  bool operator==(const AppAuth&) const = default;
};

struct AppService {
  std::string Name;                                     // "name"
  std::string Alias;                                    // "alias"
  std::string Address;                                  // "address"
  std::optional<std::vector<bus::Interface>> Interfaces;  // "interfaces"

  bool operator==(const AppService&) const = default;
};

struct Manifest {
  std::optional<std::vector<AppConfig>> Configs;     // "configs"
  std::optional<std::vector<AppUBLock>> UIBlocks;    // "ui_blocks"
  std::optional<std::vector<UIButton>> UIButtons;    // "ui_buttons"
  AppAuth Auth;                                      // "auth"
  std::optional<std::vector<std::string>> InitFlow;  // "init_flow"
  std::optional<std::vector<AppService>> Services;   // "services"
  lifecycle::AppStates AppState;                     // "app_state"
  // "config_state", any JSON value; ordered, so a record placed here keeps
  // its declared key order.
  nlohmann::ordered_json ConfigState;

  // The first entry whose ID equals `id` exactly, or nullptr. The pointer
  // points into this manifest: changes through it change the manifest, and it
  // stays valid until the list is changed.
  AppConfig* GetAppConfig(std::string_view id);
  AppUBLock* GetUIBlock(std::string_view id);
  UIButton* GetButton(std::string_view id);

  bool operator==(const Manifest&) const = default;
};

// The payload with which button actions are answered.
struct ButtonActionResponse {
  std::string Operation;        // "op"
  std::string OperationStatus;  // "op_status"
  std::string Next;             // "next"
  std::string ErrorCode;        // "error_code"
  std::string ErrorText;        // "error_text"

  bool operator==(const ButtonActionResponse&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AppConfigUI& v);
void to_json(nlohmann::ordered_json& j, const Value& v);
void to_json(nlohmann::ordered_json& j, const AppConfig& v);
void to_json(nlohmann::ordered_json& j, const AppUBLock& v);
void to_json(nlohmann::ordered_json& j, const UIButtonRequest& v);
void to_json(nlohmann::ordered_json& j, const UIButton& v);
void to_json(nlohmann::ordered_json& j, const AppAuth& v);
void to_json(nlohmann::ordered_json& j, const AppService& v);
void to_json(nlohmann::ordered_json& j, const Manifest& v);
void to_json(nlohmann::ordered_json& j, const ButtonActionResponse& v);
void from_json(const nlohmann::json& j, ButtonActionResponse& v);

// Decoding onto an existing record, with the rules of the configuration
// storage (present keys set, absent keys keep, unknown keys dropped, keys
// matched exactly or else regardless of case). They throw
// base::DecodeError on a value of the wrong type.
void DecodeRecord(const nlohmann::json& object, AppConfigUI& out);
void DecodeRecord(const nlohmann::json& object, Value& out);
void DecodeRecord(const nlohmann::json& object, AppConfig& out);
void DecodeRecord(const nlohmann::json& object, AppUBLock& out);
void DecodeRecord(const nlohmann::json& object, UIButtonRequest& out);
void DecodeRecord(const nlohmann::json& object, UIButton& out);
void DecodeRecord(const nlohmann::json& object, AppAuth& out);
void DecodeRecord(const nlohmann::json& object, AppService& out);
void DecodeRecord(const nlohmann::json& object, Manifest& out);

// Decodes a whole document onto `out` (as a load does); an error names the
// faulty field.
base::Status Decode(const nlohmann::json& document, Manifest& out);

// An empty manifest.
Manifest New();

// Loads the manifest of one work directory.
class Loader {
 public:
  explicit Loader(std::string workdir) : workdir_(std::move(workdir)) {}

  // A new manifest read from the files, through a storage made for this load
  // alone. A data file or backup that cannot be read or holds a value of the
  // wrong type is passed over for the next layer (the storage logs it, naming
  // the file and the key); `warnings`, when given, receives what the load
  // found (Storage::Warnings). Error: "manifest loader: failed to load the
  // manifest: <cause>".
  base::Result<Manifest> Load(std::vector<std::string>* warnings = nullptr) const;

  const std::string& WorkDir() const { return workdir_; }

 private:
  std::string workdir_;
};

Loader NewLoader(std::string_view workdir);

}  // namespace manifest
