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

bool is_container(const Json& v) { return v.is_array() || v.is_object(); }

Content scalar_content(const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::boolean:
      return Content::from_bool(v.get_ref<const bool&>());
    case T::number_unsigned:
      return Content::from_u64(v.get_ref<const Json::number_unsigned_t&>());
    case T::number_integer: {
      // Values built from int literals are stored signed even when they are
      // not negative; the text form of those is unsigned.
      const int64_t i = v.get_ref<const Json::number_integer_t&>();
      return i < 0 ? Content::from_i64(i) : Content::from_u64(static_cast<uint64_t>(i));
    }
    case T::number_float:
      return Content::from_f64(v.get_ref<const Json::number_float_t&>());
    case T::string:
      return Content::from_string(v.get_ref<const std::string&>());
    default:  // null, discarded, binary
      return Content::null();
  }
}

// An array or an object being converted: its kids so far.
struct OpenValue {
  const Json* v;
  Json::object_t::const_iterator member;  // objects: the next member
  std::vector<Content> items;
  std::vector<Member> members;

  explicit OpenValue(const Json& value) : v(&value) {
    if (v->is_object()) {
      member = v->get_ref<const Json::object_t&>().begin();
      members.reserve(v->size());
    } else {
      items.reserve(v->size());
    }
  }
  // The kid to convert next; null when all are.
  const Json* next() const {
    if (v->is_array()) {
      const auto& a = v->get_ref<const Json::array_t&>();
      return items.size() < a.size() ? &a[items.size()] : nullptr;
    }
    return member != v->get_ref<const Json::object_t&>().end() ? &member->second : nullptr;
  }
  void add(Content c) {
    if (v->is_array()) {
      items.push_back(std::move(c));
    } else {
      members.push_back(Member{member->first, std::move(c), Pos{}});
      ++member;
    }
  }
  Content finish() {
    return v->is_array() ? Content::make_array(std::move(items)) : Content::make_object(std::move(members));
  }
};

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

Content from_value(const nlohmann::json& v) {
  if (!is_container(v)) return scalar_content(v);
  std::vector<OpenValue> open;
  open.emplace_back(v);
  for (;;) {
    const Json* kid = open.back().next();
    if (kid != nullptr && is_container(*kid)) {
      open.emplace_back(*kid);
      continue;
    }
    Content done = kid != nullptr ? scalar_content(*kid) : open.back().finish();
    if (kid == nullptr) {
      open.pop_back();
      if (open.empty()) return done;
    }
    open.back().add(std::move(done));
  }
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
