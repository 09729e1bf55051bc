#include "framework/manifest.hpp"

#include <algorithm>
#include <exception>

#include "base/record_decoding.hpp"
#include "framework/storage.hpp"

namespace manifest {

namespace {

using OJson = nlohmann::ordered_json;

OJson encode_label(const std::optional<MultilingualLabel>& label) {
  // Null stands for an absent label and is what decode_label turns back into one, so absent and
  // empty stay distinct.
  if (!label) return nullptr;
  OJson j = OJson::object();
  for (const auto& [lang, text] : *label) j[lang] = text;  // std::map: ascending keys
  return j;
}

// An any-value field written back as it was read.
OJson encode_any(const nlohmann::json& value) { return OJson(value); }
// The two overloads let the encoders treat both JSON types alike.
OJson encode_any(const OJson& value) { return value; }

// Linear search that returns the first item with the id, so a later duplicate cannot be reached
// this way. An absent list and an unknown id both give nullptr.
template <typename T>
T* find_by_id(std::optional<std::vector<T>>& list, std::string_view id) {
  if (!list) return nullptr;
  auto it = std::find_if(list->begin(), list->end(), [&](const T& item) { return item.ID == id; });
  return it == list->end() ? nullptr : &*it;
}

// Lets the configuration storage fill a manifest. The manifest is never
// saved (its storage is read-only), but a storage record must be able to
// encode itself.
class ManifestRecord : public storage::Record {
 public:
  explicit ManifestRecord(Manifest& m) : m_(m) {}
  base::Status Overlay(const nlohmann::json& document) override { return Decode(document, m_); }
  base::Result<nlohmann::ordered_json> ToJson() const override {
    try {
      return nlohmann::ordered_json(m_);
    } catch (const std::exception& e) {
      return base::Error(e.what());
    }
  }
  std::function<void()> Checkpoint() override {
    return [&m = m_, kept = m_]() { m = kept; };
  }

 private:
  Manifest& m_;
};

}  // namespace

// --- decoding ---------------------------------------------------------------

void DecodeRecord(const nlohmann::json& object, AppConfigUI& out) {
  base::DecodeField(object, "type", out.Type);
  base::DecodeField(object, "select", out.Select);
}

void DecodeRecord(const nlohmann::json& object, Value& out) { base::DecodeField(object, "default", out.Default); }

void DecodeRecord(const nlohmann::json& object, AppConfig& out) {
  base::DecodeField(object, "id", out.ID);
  base::DecodeField(object, "label", out.Label);
  base::DecodeField(object, "val_t", out.ValT);
  base::DecodeField(object, "ui", out.UI);
  base::DecodeField(object, "val", out.Val);
  base::DecodeField(object, "is_required", out.IsRequired);
  base::DecodeField(object, "config_point", out.ConfigPoint);
  base::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, AppUBLock& out) {
  base::DecodeField(object, "id", out.ID);
  base::DecodeField(object, "header", out.Header);
  base::DecodeField(object, "text", out.Text);
  base::DecodeField(object, "configs", out.Configs);
  base::DecodeField(object, "buttons", out.Buttons);
  base::DecodeField(object, "footer", out.Footer);
  base::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, UIButtonRequest& out) {
  base::DecodeField(object, "serv", out.Serv);
  base::DecodeField(object, "intf_t", out.IntfT);
  base::DecodeField(object, "val", out.Val);
}

void DecodeRecord(const nlohmann::json& object, UIButton& out) {
  base::DecodeField(object, "id", out.ID);
  base::DecodeField(object, "label", out.Label);
  base::DecodeField(object, "req", out.Req);
  base::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, AppAuth& out) {
  base::DecodeField(object, "type", out.Type);
  base::DecodeField(object, "code_grant_login_page_url", out.CodeGrantLoginPageURL);
  base::DecodeField(object, "redirect_url", out.RedirectURL);
  base::DecodeField(object, "client_id", out.ClientID);
  base::DecodeField(object, "secret", out.Secret);
  base::DecodeField(object, "partner_id", out.PartnerID);
  base::DecodeField(object, "auth_endpoint", out.AuthEndpoint);
}

void DecodeRecord(const nlohmann::json& object, AppService& out) {
  base::DecodeField(object, "name", out.Name);
  base::DecodeField(object, "alias", out.Alias);
  base::DecodeField(object, "address", out.Address);
  base::DecodeField(object, "interfaces", out.Interfaces);
}

void DecodeRecord(const nlohmann::json& object, Manifest& out) {
  base::DecodeField(object, "configs", out.Configs);
  base::DecodeField(object, "ui_blocks", out.UIBlocks);
  base::DecodeField(object, "ui_buttons", out.UIButtons);
  base::DecodeField(object, "auth", out.Auth);
  base::DecodeField(object, "init_flow", out.InitFlow);
  base::DecodeField(object, "services", out.Services);
  base::DecodeField(object, "app_state", out.AppState, {.record_type = "AppStates"});
  base::DecodeField(object, "config_state", out.ConfigState);
}

base::Status Decode(const nlohmann::json& document, Manifest& out) {
  try {
    if (document.is_null()) return {};
    if (!document.is_object()) throw base::DecodeError(base::DescribeValue(document), "Manifest");
    DecodeRecord(document, out);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return {};
}

// --- encoding ---------------------------------------------------------------

void to_json(OJson& j, const AppConfigUI& v) {
  // Starts from a fresh object, dropping whatever j held. OJson keeps insertion order, so the
  // order of the assignments is the order of the keys in the output, here and in the encoders
  // below.
  j = OJson::object();
  j["type"] = v.Type;
  j["select"] = encode_any(v.Select);
}

void to_json(OJson& j, const Value& v) {
  j = OJson::object();
  j["default"] = encode_any(v.Default);
}

void to_json(OJson& j, const AppConfig& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["label"] = encode_label(v.Label);
  j["val_t"] = v.ValT;
  j["ui"] = v.UI;
  j["val"] = v.Val;
  j["is_required"] = v.IsRequired;
  j["config_point"] = v.ConfigPoint;
  j["hidden"] = v.Hidden;
}

void to_json(OJson& j, const AppUBLock& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["header"] = encode_label(v.Header);
  j["text"] = encode_label(v.Text);
  j["configs"] = base::EncodeList(v.Configs);
  j["buttons"] = base::EncodeList(v.Buttons);
  j["footer"] = encode_label(v.Footer);
  j["hidden"] = v.Hidden;
}

void to_json(OJson& j, const UIButtonRequest& v) {
  j = OJson::object();
  j["serv"] = v.Serv;
  j["intf_t"] = v.IntfT;
  j["val"] = v.Val;
}

void to_json(OJson& j, const UIButton& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["label"] = encode_label(v.Label);
  j["req"] = v.Req;
  j["hidden"] = v.Hidden;
}

void to_json(OJson& j, const AppAuth& v) {
  j = OJson::object();
  j["type"] = v.Type;
  j["code_grant_login_page_url"] = v.CodeGrantLoginPageURL;
  j["redirect_url"] = v.RedirectURL;
  j["client_id"] = v.ClientID;
  j["secret"] = v.Secret;
  j["partner_id"] = v.PartnerID;
  j["auth_endpoint"] = v.AuthEndpoint;
}

void to_json(OJson& j, const AppService& v) {
  j = OJson::object();
  j["name"] = v.Name;
  j["alias"] = v.Alias;
  j["address"] = v.Address;
  j["interfaces"] = base::EncodeList(v.Interfaces);
}

void to_json(OJson& j, const Manifest& v) {
  j = OJson::object();
  j["configs"] = base::EncodeList(v.Configs);
  j["ui_blocks"] = base::EncodeList(v.UIBlocks);
  j["ui_buttons"] = base::EncodeList(v.UIButtons);
  j["auth"] = v.Auth;
  j["init_flow"] = base::EncodeList(v.InitFlow);
  j["services"] = base::EncodeList(v.Services);
  j["app_state"] = v.AppState;
  j["config_state"] = encode_any(v.ConfigState);
}

void to_json(OJson& j, const ButtonActionResponse& v) {
  j = OJson::object();
  j["op"] = v.Operation;
  j["op_status"] = v.OperationStatus;
  j["next"] = v.Next;
  j["error_code"] = v.ErrorCode;
  j["error_text"] = v.ErrorText;
}

void from_json(const nlohmann::json& j, ButtonActionResponse& v) {
  base::DecodeField(j, "op", v.Operation);
  base::DecodeField(j, "op_status", v.OperationStatus);
  base::DecodeField(j, "next", v.Next);
  base::DecodeField(j, "error_code", v.ErrorCode);
  base::DecodeField(j, "error_text", v.ErrorText);
}

// --- manifest ---------------------------------------------------------------

AppConfig* Manifest::GetAppConfig(std::string_view id) { return find_by_id(Configs, id); }
// The pointer leads into the manifest's own vector, so edits through it change the manifest. It is
// valid until that list is replaced, resized or destroyed.
AppUBLock* Manifest::GetUIBlock(std::string_view id) { return find_by_id(UIBlocks, id); }
UIButton* Manifest::GetButton(std::string_view id) { return find_by_id(UIButtons, id); }

Manifest New() { return Manifest{}; }

// Takes its own copy of the path, so the caller's text need not outlive the loader.
Loader NewLoader(std::string_view workdir) { return Loader(std::string(workdir)); }

base::Result<Manifest> Loader::Load(std::vector<std::string>* warnings) const {
  Manifest m = New();
  ManifestRecord record(m);
  // A fresh storage for every load: nothing is cached between requests.
  auto store = storage::New(record, workdir_, kFileName, storage::Use::kReadOnly);
  const base::Status loaded = store->Load();
  if (warnings != nullptr) *warnings = store->Warnings();
  if (!loaded) return base::Error::Wrap(loaded.error(), "manifest loader: failed to load the manifest");
  return m;
}

}  // namespace manifest
