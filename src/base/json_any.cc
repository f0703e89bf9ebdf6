/*
 * Builds JsonAny trees from simdjson on-demand values by recursing through Decode, which counts
 * nesting depth and refuses arrays or objects past kMaxJsonAnyDepth. Object members, whether
 * decoded or passed to Object, go through SortMembers, so members_ stays sorted with unique names.
 * Find's binary search and operator=='s member-by-member comparison rely on that order.
 * WriteJsonAny walks the tree back out through a JsonWriter in stored order.
 */
#include "base/json_any.h"

#include <algorithm>

namespace brindlow {
namespace {

using simdjson::ondemand::json_type;

// Sorts by name and keeps the last of each repeated name: a stable sort
// keeps the input order among equal names.
void SortMembers(std::vector<JsonAny::Member>* members) {
  // For b:1, a:2, b:3 the stable sort gives a:2, b:1, b:3, and the loop below keeps a:2, b:3.
  std::stable_sort(members->begin(), members->end(),
                   [](const JsonAny::Member& a, const JsonAny::Member& b) { return a.name < b.name; });
  std::vector<JsonAny::Member> out;
  out.reserve(members->size());
  for (JsonAny::Member& m : *members) {
    if (!out.empty() && out.back().name == m.name) {
      // A later duplicate replaces the kept one, so the last occurrence in the input wins.
      out.back() = std::move(m);
    } else {
      out.push_back(std::move(m));
    }
  }
  *members = std::move(out);
}

Error Decode(JsonValue& value, int depth, JsonAny* out);

Error DecodeMembers(JsonValue& value, int depth, std::vector<JsonAny::Member>* out) {
  out->clear();
  // Children are decoded at depth + 1, and sorting waits until every member has been read.
  Error err = DecodeJsonObject(value, [&](std::string_view name, JsonValue& v) {
    JsonAny item;
    if (Error e = Decode(v, depth + 1, &item); !e.ok()) return e;
    out->push_back({std::string(name), std::move(item)});
    return Error();
  });
  if (!err.ok()) return err;
  SortMembers(out);
  return Error();
}

Error Decode(JsonValue& value, int depth, JsonAny* out) {
  json_type type;
  // The type only classifies the value; each case below then consumes it with its own decoder.
  if (auto code = value.type().get(type)) return JsonError(code);
  switch (type) {
    case json_type::null:
      *out = JsonAny();
      // out is set before the check, so it holds null even when the check fails.
      return CheckJsonNull(value);
    case json_type::boolean: {
      bool b = false;
      if (Error err = DecodeJsonBool(value, &b); !err.ok()) return err;
      *out = JsonAny::Bool(b);
      return Error();
    }
    case json_type::number: {
      double v = 0;
      if (Error err = DecodeJsonFloat64(value, &v); !err.ok()) return err;
      *out = JsonAny::Number(v);
      return Error();
    }
    case json_type::string: {
      std::string s;
      if (Error err = DecodeJsonString(value, &s); !err.ok()) return err;
      *out = JsonAny::String(std::move(s));
      return Error();
    }
    case json_type::array: {
      // Depth counts enclosing containers, with the top value at 0. So at most 512 nested arrays
      // and objects are read, and the 513th returns ErrJsonTooDeep; scalars are never refused.
      if (depth >= kMaxJsonAnyDepth) return ErrJsonTooDeep;
      simdjson::ondemand::array array;
      if (auto code = value.get_array().get(array)) return JsonError(code);
      std::vector<JsonAny> items;
      for (auto element : array) {
        JsonValue child;
        if (auto code = element.get(child)) return JsonError(code);
        JsonAny item;
        if (Error err = Decode(child, depth + 1, &item); !err.ok()) return err;
        items.push_back(std::move(item));
      }
      *out = JsonAny::Array(std::move(items));
      return Error();
    }
    case json_type::object: {
      if (depth >= kMaxJsonAnyDepth) return ErrJsonTooDeep;
      std::vector<JsonAny::Member> members;
      if (Error err = DecodeMembers(value, depth, &members); !err.ok()) return err;
      *out = JsonAny::Object(std::move(members));
      return Error();
    }
  }
  // Reached only for a type outside the six handled above.
  return ErrInvalidJSON;
}

}  // namespace

JsonAny JsonAny::Bool(bool b) {
  JsonAny v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonAny JsonAny::Number(double n) {
  JsonAny v;
  v.kind_ = Kind::kNumber;
  v.number_ = n;
  return v;
}

JsonAny JsonAny::String(std::string s) {
  JsonAny v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}

JsonAny JsonAny::Array(std::vector<JsonAny> items) {
  JsonAny v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonAny JsonAny::Object(std::vector<Member> members) {
  JsonAny v;
  v.kind_ = Kind::kObject;
  // Sorted here too, so values built in code have the same order and uniqueness as decoded ones.
  SortMembers(&members);
  v.members_ = std::move(members);
  return v;
}

const JsonAny* JsonAny::Find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  // lower_bound finds the first name not less than the key, so a match also needs equality. A
  // non-object has no members and gives nullptr.
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

bool operator==(const JsonAny& a, const JsonAny& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonAny::Kind::kNull: return true;
    case JsonAny::Kind::kBool: return a.bool_ == b.bool_;
    // Numbers compare as doubles, so a NaN never equals itself, and 0 equals -0.
    case JsonAny::Kind::kNumber: return a.number_ == b.number_;
    case JsonAny::Kind::kString: return a.string_ == b.string_;
    case JsonAny::Kind::kArray: return a.items_ == b.items_;
    // Members are stored sorted and unique, so two objects read with the same members in different
    // input order compare equal.
    case JsonAny::Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

Error DecodeJsonAny(JsonValue& value, JsonAny* out) { return Decode(value, 0, out); }

// Starts at depth 0 for the object itself, so its children are at depth 1, as they are for a
// top-level object read through Decode.
Error DecodeJsonAnyObject(JsonValue& value, std::vector<JsonAny::Member>* out) { return DecodeMembers(value, 0, out); }

void WriteJsonAny(JsonWriter& w, const JsonAny& value) {
  switch (value.kind()) {
    case JsonAny::Kind::kNull: w.Null(); return;
    case JsonAny::Kind::kBool: w.Bool(value.bool_value()); return;
    case JsonAny::Kind::kNumber: w.Float64(value.number()); return;
    case JsonAny::Kind::kString: w.String(value.string()); return;
    case JsonAny::Kind::kArray:
      w.BeginArray();
      for (const JsonAny& item : value.items()) WriteJsonAny(w, item);
      w.EndArray();
      return;
    case JsonAny::Kind::kObject:
      w.BeginObject();
      // members() is already sorted, so names go out in that order with no sort here.
      for (const JsonAny::Member& m : value.members()) {
        w.Key(m.name);
        WriteJsonAny(w, m.value);
      }
      w.EndObject();
      return;
  }
}

}  // namespace brindlow
