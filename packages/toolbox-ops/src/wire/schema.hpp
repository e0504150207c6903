#pragma once
// JSON Schema (draft 2020-12) generation from the wire declarations. One
// generator makes one root document: named types are generated once each
// into "$defs" and referred to by "$ref"; everything else is written in place.
#include <map>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

namespace zorv::wire {

inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

class SchemaGen {
 public:
  using Make = nlohmann::json (*)(SchemaGen&);

  // The reference to the definition of the type `id`, generating it under
  // `name` (or name2, name3, ... when another type holds the name) on the
  // first request.
  nlohmann::json ref(std::type_index id, std::string_view name, Make make);

  // The root document for a type whose own schema is `schema`.
  nlohmann::json root(nlohmann::json schema, std::string_view name) &&;

 private:
  std::map<std::string, nlohmann::json> defs_;
  std::map<std::type_index, std::string> names_;
};

// The schema made to admit null as well.
nlohmann::json nullable(nlohmann::json s);

// The lines of a description joined into its text.
std::string join_lines(std::initializer_list<std::string_view> lines);

}  // namespace zorv::wire
