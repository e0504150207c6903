#include "json/value.hpp"

#include <utility>
#include <vector>

#include "text/text.hpp"

namespace zorv::json {

namespace {

using Json = nlohmann::json;

// Containers are filled with a stack of their own rather than a call per
// level: input nests as deep as the reader lets it, and a host's threads
// may have small stacks.

// `into` takes the value of `c`; an array or an object is left empty and
// pushed on `open` to be filled.
struct OpenContent {
  const Content* c;
  Json* into;
  size_t next;
};

void start_value(const Content& c, Json& into, std::vector<OpenContent>& open) {
  switch (c.kind) {
    case Content::Kind::Null: into = nullptr; return;
    case Content::Kind::Bool: into = c.num.boolean; return;
    case Content::Kind::U64: into = Json(static_cast<Json::number_unsigned_t>(c.num.u64)); return;
    case Content::Kind::I64: into = Json(static_cast<Json::number_integer_t>(c.num.i64)); return;
    case Content::Kind::F64: into = Json(static_cast<Json::number_float_t>(c.num.f64)); return;
    case Content::Kind::String: into = c.string; return;
    case Content::Kind::Array:
      into = Json::array();
      into.get_ref<Json::array_t&>().reserve(c.array.size());
      open.push_back({&c, &into, 0});
      return;
    case Content::Kind::Object:
      into = Json::object();
      open.push_back({&c, &into, 0});
      return;
  }
  into = nullptr;
}

}  // namespace

nlohmann::json to_value(const Content& c) {
  Json out;
  std::vector<OpenContent> open;
  start_value(c, out, open);
  while (!open.empty()) {
    OpenContent& o = open.back();
    if (o.c->kind == Content::Kind::Array) {
      if (o.next == o.c->array.size()) {
        open.pop_back();
        continue;
      }
      auto& items = o.into->get_ref<Json::array_t&>();
      items.emplace_back();
      start_value(o.c->array[o.next++], items.back(), open);
    } else {
      if (o.next == o.c->object.size()) {
        open.pop_back();
        continue;
      }
      const Member& m = o.c->object[o.next++];
      // Assignment, not insert: a repeated key keeps its last value.
      start_value(m.value, o.into->get_ref<Json::object_t&>()[m.key], open);
    }
  }
  return out;
}

}  // namespace zorv::json

namespace zorv::json {

bool larger_than(const nlohmann::json& v, std::size_t limit) {
  constexpr std::size_t kNodeBytes = 2;
  std::size_t seen = 0;
  // Depth-first without recursion: a value built in code may nest deeper
  // than any text the reader takes.
  std::vector<const nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    const nlohmann::json* x = pending.back();
    pending.pop_back();
    seen += kNodeBytes;
    if (x->is_string()) {
      seen += x->get_ref<const std::string&>().size();
    } else if (x->is_array()) {
      for (const auto& item : x->get_ref<const nlohmann::json::array_t&>()) {
        pending.push_back(&item);
        if (seen + pending.size() * kNodeBytes > limit) return true;
      }
    } else if (x->is_object()) {
      for (const auto& [key, item] : x->get_ref<const nlohmann::json::object_t&>()) {
        seen += key.size();
        pending.push_back(&item);
        if (seen + pending.size() * kNodeBytes > limit) return true;
      }
    }
    if (seen > limit) return true;
  }
  return false;
}

void release(nlohmann::json& v) {
  // The containers still being emptied, innermost last: no deeper than the
  // value nests.
  std::vector<nlohmann::json> open;
  open.push_back(std::move(v));
  v = nullptr;
  while (!open.empty()) {
    nlohmann::json child;
    nlohmann::json& top = open.back();
    if (top.is_array() && !top.empty()) {
      auto& items = top.get_ref<nlohmann::json::array_t&>();
      child = std::move(items.back());
      items.pop_back();
    } else if (top.is_object() && !top.empty()) {
      auto& members = top.get_ref<nlohmann::json::object_t&>();
      const auto last = std::prev(members.end());
      child = std::move(last->second);
      members.erase(last);
    } else {
      open.pop_back();
      continue;
    }
    if (child.is_structured() && !child.empty()) open.push_back(std::move(child));
  }
}

bool is_valid_utf8_value(const nlohmann::json& v) {
  std::vector<const nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    const nlohmann::json& x = *pending.back();
    pending.pop_back();
    switch (x.type()) {
      case nlohmann::json::value_t::string:
        if (!text::is_valid_utf8(x.get_ref<const std::string&>())) return false;
        break;
      case nlohmann::json::value_t::array:
        for (const auto& item : x) pending.push_back(&item);
        break;
      case nlohmann::json::value_t::object:
        for (const auto& [k, item] : x.items()) {
          if (!text::is_valid_utf8(k)) return false;
          pending.push_back(&item);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace zorv::json
