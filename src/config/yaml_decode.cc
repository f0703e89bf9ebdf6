// Decoding the YAML configuration file into a Config that already holds the
// defaults; the settings table names every key and the field it fills. yaml-cpp reports problems by throwing; every exception stops at
// DecodeYAML and comes out as the one ErrDecode.
//
// Rules: keys present replace the value they name, absent keys leave it,
// sections merge key by key, a sequence replaces the whole list, unknown keys
// are ignored, a null value leaves a setting as it was (and empties a list).
// A value of the wrong kind (a quoted or non-numeric text for a number, a
// mapping for a text, a scalar for a section) is an error, as is a key given
// twice in one mapping, and so is a text or list entry that a refusing rule
// cannot read (a port, a proxy or host entry, a security profile, a mode).
// Every error names the file, the line and column, the key and its
// variable: what a user needs to find the value and to change it.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <variant>

#include "config/internal/load_steps.h"
#include "config/settings.h"

namespace brindlow::config {

namespace {

// "<file>: line 3, column 12: ", the parts that are known.
std::string Where(std::string_view file, const YAML::Mark& mark) {
  std::string where;
  if (!file.empty()) where = fmt::format("{}: ", file);
  if (!mark.is_null()) where += fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
  return where;
}

// The field a setting of the table fills in the Config being decoded.
using Leaf = std::variant<std::string*, bool*, std::optional<bool>*, int64_t*, uint64_t*, std::vector<std::string>*>;

Leaf LeafOf(const Setting& s, Config& cfg) {
  return std::visit([&](auto field) { return Leaf(&field(cfg)); }, s.field);
}

// The row whose key path is path, or null.
const Setting* SettingAt(std::string_view path) {
  for (const Setting& s : kSettings) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// Whether some setting lies under the section path.
bool IsSection(std::string_view path) {
  for (const Setting& s : kSettings) {
    if (s.path.size() > path.size() && s.path.starts_with(path) && s.path[path.size()] == '.') return true;
  }
  return false;
}

// A plain (unquoted, untagged) scalar: only those can be booleans or numbers.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// A YAML integer: optional sign, then decimal digits, or hexadecimal after
// "0x", octal after "0o" or a leading "0", binary after "0b"; "_" may
// separate digits anywhere.
// Returns the sign and magnitude; nullopt when it is not an integer or the
// magnitude does not fit 64 bits.
struct IntText {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<IntText> ParseYAMLInt(std::string s) {
  std::erase(s, '_');
  IntText out;
  std::string_view v = s;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    out.negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(digit);
    const uint64_t b = static_cast<uint64_t>(base);
    if (out.magnitude > (UINT64_MAX - d) / b) return std::nullopt;
    out.magnitude = out.magnitude * b + d;
  }
  return out;
}

class Decoder {
 public:
  Decoder(Config& cfg, std::string_view file) : cfg_(cfg), file_(file) {}

  Error error() const { return err_; }

  // Decodes a mapping node into the settings under the section path (""
  // for the document); a null node leaves them all.
  void Mapping(const YAML::Node& node, const std::string& path) {
    if (!err_.ok() || node.IsNull()) return;
    if (!node.IsMap()) {
      Fail(node, path.empty() ? "the document" : path, "a mapping");
      return;
    }
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (!err_.ok()) return;
      if (!entry.first.IsScalar()) continue;  // no setting has such a key
      const std::string key = entry.first.Scalar();
      const std::string key_path = path.empty() ? key : path + "." + key;
      if (!seen.insert(key).second) {
        FailText(entry.first, fmt::format("{}: key given more than once", key_path));
        return;
      }
      if (const Setting* setting = SettingAt(key_path)) {
        Value(entry.second, *setting);
      } else if (IsSection(key_path)) {
        Mapping(entry.second, key_path);
      }
    }
  }

 private:
  void Value(const YAML::Node& n, const Setting& setting) {
    const Leaf leaf = LeafOf(setting, cfg_);
    const std::string path = SettingName(setting);
    if (auto* list = std::get_if<std::vector<std::string>*>(&leaf)) {
      DecodeList(n, **list, setting);
      return;
    }
    if (n.IsNull()) return;  // a null value keeps the setting
    if (!n.IsScalar()) {
      Fail(n, path, KindName(leaf));
      return;
    }
    const std::string& text = n.Scalar();
    if (auto* s = std::get_if<std::string*>(&leaf)) {
      if (IsRefusingRule(setting.rule) && !MeetsTextRule(setting.rule, text)) return Refuse(n, setting, text);
      **s = text;
    } else if (auto* b = std::get_if<bool*>(&leaf)) {
      std::optional<bool> v = IsPlain(n) ? ParseYAMLBool(text) : std::nullopt;
      if (!v) return Fail(n, path, "a boolean");
      **b = *v;
    } else if (auto* ob = std::get_if<std::optional<bool>*>(&leaf)) {
      std::optional<bool> v = IsPlain(n) ? ParseYAMLBool(text) : std::nullopt;
      if (!v) return Fail(n, path, "a boolean");
      **ob = *v;
    } else if (auto* i = std::get_if<int64_t*>(&leaf)) {
      std::optional<IntText> v = IsPlain(n) ? ParseYAMLInt(text) : std::nullopt;
      if (!v) return Fail(n, path, "an integer");
      const uint64_t limit = v->negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
      if (v->magnitude > limit) return Fail(n, path, "a 64-bit integer");
      **i =
          v->negative ? static_cast<int64_t>(0 - v->magnitude) : static_cast<int64_t>(v->magnitude);
    } else if (auto* u = std::get_if<uint64_t*>(&leaf)) {
      std::optional<IntText> v = IsPlain(n) ? ParseYAMLInt(text) : std::nullopt;
      if (!v || (v->negative && v->magnitude != 0)) {
        return Fail(n, path, "an unsigned integer");
      }
      **u = v->magnitude;
    }
  }

  // A sequence replaces the whole list; null empties it.
  void DecodeList(const YAML::Node& n, std::vector<std::string>& list, const Setting& setting) {
    if (n.IsNull()) {
      list.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(n, SettingName(setting), "a list");
    std::vector<std::string> items;
    for (const auto& item : n) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        if (IsRefusingRule(setting.rule) && !MeetsEntryRule(setting.rule, item.Scalar())) {
          return Refuse(item, setting, item.Scalar());
        }
        items.push_back(item.Scalar());
      } else {
        return Fail(item, SettingName(setting), "a list of texts");
      }
    }
    list = std::move(items);
  }

  static const char* KindName(const Leaf& leaf) {
    if (std::holds_alternative<bool*>(leaf) || std::holds_alternative<std::optional<bool>*>(leaf)) {
      return "a boolean";
    }
    if (std::holds_alternative<int64_t*>(leaf)) return "an integer";
    if (std::holds_alternative<uint64_t*>(leaf)) return "an unsigned integer";
    return "a text";
  }

  static const char* Shape(const YAML::Node& n) {
    if (n.IsMap()) return "a mapping";
    if (n.IsSequence()) return "a list";
    return "a scalar";
  }

  void Fail(const YAML::Node& n, const std::string& path, const char* want) {
    std::string got = Shape(n);
    if (n.IsScalar()) got = fmt::format("\"{}\"", n.Scalar());
    FailText(n, fmt::format("{}: cannot use {} as {}", path, got, want));
  }

  void FailText(const YAML::Node& n, const std::string& what) {
    if (!err_.ok()) return;
    err_ = WrapText(ErrDecode, fmt::format("decode config: {}{}", Where(file_, n.Mark()), what));
  }

  // A value the setting's rule cannot read: the refusal of the variable's
  // value, told where in the file it stands.
  void Refuse(const YAML::Node& n, const Setting& setting, std::string_view value) {
    if (!err_.ok()) return;
    const Error refusal = SettingRefusal(setting, false, value);
    err_ = WrapText(refusal, Where(file_, n.Mark()) + refusal.message());
  }

  Config& cfg_;
  const std::string_view file_;
  Error err_;
};

}  // namespace

Error DecodeYAML(std::string_view text, Config& cfg, std::string_view file) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Decoder decoder(cfg, file);
    decoder.Mapping(root, "");
    return decoder.error();
  } catch (const YAML::Exception& e) {
    return WrapText(ErrDecode, fmt::format("decode config: {}yaml: {}", Where(file, e.mark), e.msg));
  } catch (const std::exception& e) {
    return WrapText(ErrDecode, fmt::format("decode config: {}yaml: {}", Where(file, YAML::Mark::null_mark()), e.what()));
  }
}

}  // namespace brindlow::config
