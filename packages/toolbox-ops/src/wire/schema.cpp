/*
 * Builds JSON Schema pieces. ref registers each named C++ type's definition once under a unique
 * name and hands back a $ref to it. root folds the collected definitions, a title and the
 * meta-schema into the top-level document. nullable widens a schema to also accept null, in the
 * least intrusive way the schema's shape allows.
 */
#include "wire/schema.hpp"

#include <algorithm>

namespace zorv::wire {

nlohmann::json SchemaGen::ref(std::type_index id, std::string_view name, Make make) {
  auto found = names_.find(id);
  std::string def_name;
  if (found != names_.end()) {
    def_name = found->second;
  } else {
    def_name = std::string(name);
    // A different type asking for a name already taken gets a numeric suffix: Foo, then Foo2, Foo3
    // and so on.
    for (int n = 2; defs_.count(def_name); ++n) def_name = std::string(name) + std::to_string(n);
    names_.emplace(id, def_name);
    // The name is reserved before generating, so a type that refers to
    // itself gets a reference instead of endless recursion.
    defs_[def_name] = nlohmann::json::object();
    nlohmann::json schema = make(*this);
    // Assigns by name again instead of keeping a reference, since make may have added entries to
    // defs_ meanwhile.
    defs_[def_name] = std::move(schema);
  }
  return nlohmann::json{{"$ref", "#/$defs/" + def_name}};
}

nlohmann::json SchemaGen::root(nlohmann::json schema, std::string_view name) && {
  if (schema.is_boolean()) {
    // A boolean schema cannot take members. true becomes {} and false becomes {"not": {}}, which
    // accept the same values.
    schema = schema.get<bool>() ? nlohmann::json::object() : nlohmann::json{{"not", nlohmann::json::object()}};
  }
  if (!schema.contains("title")) schema["title"] = std::string(name);
  schema["$schema"] = std::string(kMetaSchema);
  if (!defs_.empty()) {
    auto& defs = schema["$defs"];
    // A "$defs" already in the schema is merged into; a non-object one is replaced.
    if (!defs.is_object()) defs = nlohmann::json::object();
    for (auto& [k, v] : defs_) defs[k] = std::move(v);
  }
  return schema;
}

namespace {

bool admits_null(const nlohmann::json& s) {
  if (!s.is_object()) return false;
  auto t = s.find("type");
  if (t == s.end()) return false;
  if (t->is_string()) return *t == "null";
  if (t->is_array()) return std::find(t->begin(), t->end(), nlohmann::json("null")) != t->end();
  return false;
}

}  // namespace

nlohmann::json nullable(nlohmann::json s) {
  if (s.is_boolean()) return s.get<bool>() ? s : nlohmann::json{{"type", "null"}};
  // A schema that is only an anyOf, with a branch already admitting null, is returned unchanged.
  if (s.size() == 1 && s.contains("anyOf") && s["anyOf"].is_array()) {
    for (const auto& alt : s["anyOf"]) {
      if (admits_null(alt)) return s;
    }
  }
  // A schema using any of these keywords has no type widened in place. It is wrapped instead:
  // {"$ref": X} becomes {"anyOf": [{"$ref": X}, {"type": "null"}]}.
  for (const char* k : {"$ref", "allOf", "anyOf", "oneOf", "if"}) {
    if (s.contains(k)) {
      return nlohmann::json{{"anyOf", nlohmann::json::array({std::move(s), {{"type", "null"}}})}};
    }
  }
  if (auto t = s.find("type"); t != s.end()) {
    // {"type": "string"} becomes {"type": ["string", "null"]}; an array type gets "null" appended
    // unless it already has it.
    if (t->is_string() && *t != "null") {
      *t = nlohmann::json::array({*t, "null"});
    } else if (t->is_array() && std::find(t->begin(), t->end(), nlohmann::json("null")) == t->end()) {
      t->push_back("null");
    }
  }
  // A const or enum would still exclude null after the type is widened, so null joins it:
  // {"const": 3} becomes {"enum": [3, null]}, and an enum without null gets null appended.
  if (auto c = s.find("const"); c != s.end()) {
    if (!c->is_null()) {
      nlohmann::json value = *c;
      s.erase("const");
      s["enum"] = nlohmann::json::array({std::move(value), nullptr});
    }
  } else if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    if (std::find(e->begin(), e->end(), nlohmann::json(nullptr)) == e->end()) e->push_back(nullptr);
  }
  return s;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

}  // namespace zorv::wire
