/*
 * Reads the app manifest from its file into typed records, writes those records back as JSON, and
 * looks up their parts by id. Loader::Load hands a ManifestRecord to the storage, whose Overlay
 * calls Decode, which runs the DecodeRecord overloads down the tree. Those report a bad value by
 * throwing, and Decode turns the exception into a Status. Since documents are overlaid on what is
 * already held, the helpers differ in what null and repeated values do: labels merge, lists are
 * replaced, nested records merge by field.
 */
#include "framework/manifest.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "framework/storage.hpp"

namespace manifest {

namespace {

using OJson = nlohmann::ordered_json;

// Any JSON value: taken as it stands, null included. Copying recurses once
// per level, so a value nested deeper than the reader's limit is refused.
void decode_any(const nlohmann::json& object, std::string_view key, nlohmann::json& field) {
  // A missing key gives a null pointer and keeps the field, while a key present with JSON null
  // gives a pointer to that null, which is stored.
  const nlohmann::json* value = storage::FindKey(object, key);
  if (value == nullptr) return;
  // The check must come before the assignment, as the copy itself is what recurses.
  if (bus::json::DepthOf(*value) > bus::json::kMaxDepth) {
    throw storage::DecodeError(fmt::format("a value nested deeper than {} levels", bus::json::kMaxDepth),
                               "any JSON value", std::string(key));
  }
  field = *value;
}

void decode_any(const nlohmann::json& object, std::string_view key, nlohmann::ordered_json& field) {
  // The source type sorts its object keys, so the ordered copy has them in ascending order, not in
  // the order of the file.
  if (const nlohmann::json* value = storage::FindKey(object, key)) field = nlohmann::ordered_json(*value);
}

// A label: null empties it; an object adds its entries to those already held.
void decode_label(const nlohmann::json& object, std::string_view key, std::optional<MultilingualLabel>& field) {
  const nlohmann::json* value = storage::FindKey(object, key);
  if (value == nullptr) return;
  if (value->is_null()) {
    field.reset();
    return;
  }
  if (!value->is_object()) {
    throw storage::DecodeError(storage::DescribeValue(*value), "map[string]string", std::string(key));
  }
  // An empty object still creates the label, so it is written back as {} and not as null. With
  // "en" already held, an object holding just "no" adds that language and leaves "en" as it was.
  if (!field) field.emplace();
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) {
      // The language is joined to the key, so a number under "en" in "label" is reported for
      // "label.en".
      throw storage::DecodeError(storage::DescribeValue(it.value()), "string", std::string(key) + "." + it.key());
    }
    (*field)[it.key()] = it.value().get<std::string>();
  }
}

// A list of records: the list in the file replaces the one held.
template <typename T, typename Decode>
void decode_list(const nlohmann::json& object, std::string_view key, std::optional<std::vector<T>>& field,
                Decode decode) {
  const nlohmann::json* value = storage::FindKey(object, key);
  if (value == nullptr) return;
  if (value->is_null()) {
    field.reset();
    return;
  }
  if (!value->is_array()) throw storage::DecodeError(storage::DescribeValue(*value), "list", std::string(key));
  // Filled apart from the field, so an exception halfway through leaves the list held before
  // untouched.
  std::vector<T> items;
  items.reserve(value->size());
  for (const auto& element : *value) {
    T item{};
    // A null element becomes a default record instead of being skipped, so the others keep their
    // positions: [a, null, b] gives three items.
    if (!element.is_null()) {
      if (!element.is_object()) {
        throw storage::DecodeError(storage::DescribeValue(element), "object", std::string(key));
      }
      try {
        decode(element, item);
      } catch (const storage::DecodeError& e) {
        // The inner error knows just its own key; passing it through Within at each list or nested
        // record supplies the key of the enclosing level.
        throw e.Within(key);
      }
    }
    items.push_back(std::move(item));
  }
  field = std::move(items);
}

// A plain function with this shape, so that decode_list can take it as its decoder for the
// interfaces of a service.
void decode_interface(const nlohmann::json& object, bus::Interface& out) {
  storage::DecodeField(object, "intf_t", out.Type);
  storage::DecodeField(object, "msg_t", out.MsgType);
  storage::DecodeField(object, "val_t", out.ValueType);
  storage::DecodeField(object, "ver", out.Version);
}

// A nested record: merged field by field.
template <typename T, typename Decode>
void decode_nested(const nlohmann::json& object, std::string_view key, T& field, const char* type, Decode decode) {
  const nlohmann::json* value = storage::FindKey(object, key);
  // Unlike a label or a list, null here keeps the record held, because the field is not optional
  // and has no absent form.
  if (value == nullptr || value->is_null()) return;
  if (!value->is_object()) throw storage::DecodeError(storage::DescribeValue(*value), type, std::string(key));
  try {
    // Decodes straight into the held record, so keys missing from the file keep their values.
    decode(*value, field);
  } catch (const storage::DecodeError& e) {
    throw e.Within(key);
  }
}

// Used in place of lifecycle's from_json, whose type errors come from the JSON library:
// decode_nested adds its key to storage::DecodeError alone.
void decode_app_states(const nlohmann::json& object, lifecycle::AppStates& out) {
  storage::DecodeField(object, "app", out.App);
  storage::DecodeField(object, "connection", out.Connection);
  storage::DecodeField(object, "config", out.Config);
  storage::DecodeField(object, "auth", out.Auth);
  storage::DecodeField(object, "last_error_text", out.LastErrorText);
  storage::DecodeField(object, "last_error_code", out.LastErrorCode);
}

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
// saved, but a storage record must be able to encode itself.
class ManifestRecord : public storage::Record {
 public:
  // Holds a reference, so the manifest must outlive this record; what the storage overlays lands
  // directly in the caller's object.
  explicit ManifestRecord(Manifest& m) : m_(m) {}
  bus::Status Overlay(const nlohmann::json& document) override { return Decode(document, m_); }
  bus::Result<nlohmann::ordered_json> ToJson() const override {
    // Encoding can throw, for example when memory runs out, while this interface reports failure
    // through its result.
    try {
      return nlohmann::ordered_json(m_);
    } catch (const std::exception& e) {
      return bus::Error(e.what());
    }
  }

 private:
  Manifest& m_;
};

}  // namespace

// --- decoding ---------------------------------------------------------------

void DecodeRecord(const nlohmann::json& object, AppConfigUI& out) {
  storage::DecodeField(object, "type", out.Type);
  // Kept as raw JSON, so its shape is not checked here beyond what decode_any does.
  decode_any(object, "select", out.Select);
}

void DecodeRecord(const nlohmann::json& object, Value& out) { decode_any(object, "default", out.Default); }

void DecodeRecord(const nlohmann::json& object, AppConfig& out) {
  storage::DecodeField(object, "id", out.ID);
  decode_label(object, "label", out.Label);
  storage::DecodeField(object, "val_t", out.ValT);
  storage::DecodeField(object, "ui", out.UI);
  storage::DecodeField(object, "val", out.Val);
  storage::DecodeField(object, "is_required", out.IsRequired);
  storage::DecodeField(object, "config_point", out.ConfigPoint);
  storage::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, AppUBLock& out) {
  storage::DecodeField(object, "id", out.ID);
  decode_label(object, "header", out.Header);
  decode_label(object, "text", out.Text);
  storage::DecodeField(object, "configs", out.Configs);
  storage::DecodeField(object, "buttons", out.Buttons);
  decode_label(object, "footer", out.Footer);
  storage::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, UIButtonRequest& out) {
  storage::DecodeField(object, "serv", out.Serv);
  storage::DecodeField(object, "intf_t", out.IntfT);
  storage::DecodeField(object, "val", out.Val);
}

void DecodeRecord(const nlohmann::json& object, UIButton& out) {
  storage::DecodeField(object, "id", out.ID);
  decode_label(object, "label", out.Label);
  storage::DecodeField(object, "req", out.Req);
  storage::DecodeField(object, "hidden", out.Hidden);
}

void DecodeRecord(const nlohmann::json& object, AppAuth& out) {
  storage::DecodeField(object, "type", out.Type);
  storage::DecodeField(object, "code_grant_login_page_url", out.CodeGrantLoginPageURL);
  storage::DecodeField(object, "redirect_url", out.RedirectURL);
  storage::DecodeField(object, "client_id", out.ClientID);
  storage::DecodeField(object, "secret", out.Secret);
  storage::DecodeField(object, "partner_id", out.PartnerID);
  storage::DecodeField(object, "auth_endpoint", out.AuthEndpoint);
}

void DecodeRecord(const nlohmann::json& object, AppService& out) {
  storage::DecodeField(object, "name", out.Name);
  storage::DecodeField(object, "alias", out.Alias);
  storage::DecodeField(object, "address", out.Address);
  decode_list(object, "interfaces", out.Interfaces, decode_interface);
}

void DecodeRecord(const nlohmann::json& object, Manifest& out) {
  // An overloaded name cannot be passed as a template argument by itself. The generic lambda puts
  // off the choice until the item type is known, so one object serves the configs, blocks, buttons
  // and services.
  auto record = [](const nlohmann::json& o, auto& item) { DecodeRecord(o, item); };
  decode_list(object, "configs", out.Configs, record);
  decode_list(object, "ui_blocks", out.UIBlocks, record);
  decode_list(object, "ui_buttons", out.UIButtons, record);
  storage::DecodeField(object, "auth", out.Auth);
  storage::DecodeField(object, "init_flow", out.InitFlow);
  decode_list(object, "services", out.Services, record);
  // "AppStates" is the type name given in the error when the value is not an object.
  decode_nested(object, "app_state", out.AppState, "AppStates", decode_app_states);
  decode_any(object, "config_state", out.ConfigState);
}

bus::Status Decode(const nlohmann::json& document, Manifest& out) {
  try {
    // A null document is accepted and changes nothing; other values that are not objects are
    // errors.
    if (document.is_null()) return {};
    if (!document.is_object()) throw storage::DecodeError(storage::DescribeValue(document), "Manifest");
    DecodeRecord(document, out);
  } catch (const std::exception& e) {
    // Keys read before the bad one are already in out, so after an error it may be partly updated
    // and should be discarded, as Loader::Load does.
    return bus::Error(e.what());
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
  j["configs"] = storage::EncodeList(v.Configs);
  j["buttons"] = storage::EncodeList(v.Buttons);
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
  // Same key as in the matching DecodeRecord; the two lists of keys have to change together.
  j["interfaces"] = storage::EncodeList(v.Interfaces);
}

void to_json(OJson& j, const Manifest& v) {
  j = OJson::object();
  j["configs"] = storage::EncodeList(v.Configs);
  j["ui_blocks"] = storage::EncodeList(v.UIBlocks);
  j["ui_buttons"] = storage::EncodeList(v.UIButtons);
  j["auth"] = v.Auth;
  j["init_flow"] = storage::EncodeList(v.InitFlow);
  j["services"] = storage::EncodeList(v.Services);
  // Goes through lifecycle's to_json, whose six keys are the ones decode_app_states reads.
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

// Errors from DecodeField leave this function as exceptions, as there is no wrapper like Decode
// around it. Keys that are absent keep the values v came with.
void from_json(const nlohmann::json& j, ButtonActionResponse& v) {
  storage::DecodeField(j, "op", v.Operation);
  storage::DecodeField(j, "op_status", v.OperationStatus);
  storage::DecodeField(j, "next", v.Next);
  storage::DecodeField(j, "error_code", v.ErrorCode);
  storage::DecodeField(j, "error_text", v.ErrorText);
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

bus::Result<Manifest> Loader::Load() const {
  Manifest m = New();
  // Declared after the manifest and before the storage, so destruction runs storage, record,
  // manifest and no reference outlives its target.
  ManifestRecord record(m);
  // A fresh storage for every load: nothing is cached between requests.
  auto store = storage::New(record, workdir_, kFileName);
  if (auto s = store->Load(); !s) {
    // The manifest filled so far is dropped here, so a caller gets a complete load or an error.
    return bus::Error::Wrap(s.error(), "manifest loader: failed to load the manifest");
  }
  return m;
}

}  // namespace manifest
