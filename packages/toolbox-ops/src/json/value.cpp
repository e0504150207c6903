#include "json/value.hpp"

#include <vector>

#include "text/text.hpp"

namespace zorv::json {

nlohmann::json to_value(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return nullptr;
    case Content::Kind::Bool:
      return c.num.boolean;
    case Content::Kind::U64:
      return nlohmann::json(static_cast<nlohmann::json::number_unsigned_t>(c.num.u64));
    case Content::Kind::I64:
      return nlohmann::json(static_cast<nlohmann::json::number_integer_t>(c.num.i64));
    case Content::Kind::F64:
      return nlohmann::json(static_cast<nlohmann::json::number_float_t>(c.num.f64));
    case Content::Kind::String:
      return c.string;
    case Content::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(c.array.size());
      for (const Content& item : c.array) items.push_back(to_value(item));
      return out;
    }
    case Content::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      // Assignment, not insert: a repeated key keeps its last value.
      for (const Member& m : c.object) members[m.key] = to_value(m.value);
      return out;
    }
  }
  return nullptr;
}

Content from_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      return Content::null();
    case T::boolean:
      return Content::from_bool(v.get_ref<const bool&>());
    case T::number_unsigned:
      return Content::from_u64(v.get_ref<const nlohmann::json::number_unsigned_t&>());
    case T::number_integer: {
      // Values built from int literals are stored signed even when they are
      // not negative; the text form of those is unsigned.
      const int64_t i = v.get_ref<const nlohmann::json::number_integer_t&>();
      return i < 0 ? Content::from_i64(i) : Content::from_u64(static_cast<uint64_t>(i));
    }
    case T::number_float:
      return Content::from_f64(v.get_ref<const nlohmann::json::number_float_t&>());
    case T::string:
      return Content::from_string(v.get_ref<const std::string&>());
    case T::array: {
      const auto& items = v.get_ref<const nlohmann::json::array_t&>();
      std::vector<Content> out;
      out.reserve(items.size());
      for (const auto& item : items) out.push_back(from_value(item));
      return Content::make_array(std::move(out));
    }
    case T::object: {
      const auto& members = v.get_ref<const nlohmann::json::object_t&>();
      std::vector<Member> out;
      out.reserve(members.size());
      for (const auto& [k, item] : members) out.push_back(Member{k, from_value(item), Pos{}});
      return Content::make_object(std::move(out));
    }
  }
  return Content::null();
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
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return text::is_valid_utf8(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      for (const auto& x : v) {
        if (!is_valid_utf8_value(x)) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      for (const auto& [k, x] : v.items()) {
        if (!text::is_valid_utf8(k) || !is_valid_utf8_value(x)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace zorv::json
