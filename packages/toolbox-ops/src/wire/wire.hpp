/*
 * Each wire type's describe() returns a declaration (Record, StringEnum, Newtype or Union) that
 * holds one type-erased operation per field or variant. Codec<T> dispatches to that declaration
 * for described types, and has its own code for strings, booleans, four integer widths, doubles,
 * raw JSON, optionals and vectors. Decoding walks a Node under a Ctx that keeps the first error
 * and stops there. encode builds an nlohmann::json, write streams members in declaration order,
 * schema feeds a SchemaGen, and debug renders text. The entry points at the end create the Ctx,
 * SchemaGen or writer and call the Codec.
 */
#pragma once
// One declaration per wire type. A type is declared once, beside its struct,
// and its decoder, encoder, JSON Schema and debug rendering all come from
// that declaration, so they cannot drift apart:
//
//   struct FsWriteInputV1 { std::string path; bool append = false; ... };
//   inline const wire::Record<FsWriteInputV1>& describe(wire::tag_t<FsWriteInputV1>) {
//     static const auto d = wire::Record<FsWriteInputV1>("FsWriteInputV1")
//         .doc({"Input for `fs.write`."})
//         .field(&FsWriteInputV1::path, "path", wire::required, {"Path to write."})
//         .field(&FsWriteInputV1::append, "append", wire::defaulted(false), {"Append."});
//     return d;
//   }
//
// Kinds: Record (a struct), StringEnum (an enum written as a text), Union (a
// type deriving from std::variant, tagged by a key such as "type" or
// "variant") and Newtype (a struct wrapping one value).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/result.hpp"
#include "wire/debug.hpp"
#include "wire/decode.hpp"
#include "wire/schema.hpp"

namespace zorv::wire {

// Empty type that selects a describe overload by argument. Because T is its template argument,
// argument-dependent lookup finds describe in T's own namespace.
template <class T>
struct tag_t {};
template <class T>
inline constexpr tag_t<T> tag{};

// True where a describe overload for tag_t<T> is found. Such types are served by the Codec
// specialisation that delegates to their declaration.
template <class T>
concept Described = requires { describe(tag_t<T>{}); };

// Declared only, so using a type that has no specialisation fails to compile.
template <class T>
struct Codec;

// ---------------------------------------------------------------- scalars

template <>
struct Codec<std::string> {
  // Only a JSON string is accepted; a number is refused rather than converted to text.
  static bool decode(Node c, std::string& out, Ctx& ctx) {
    if (!c.is_string()) return ctx.invalid_type(c, "a string");
    out = c.string();
    return true;
  }
  static nlohmann::json encode(const std::string& v) { return v; }
  static void write(json::OrderedWriter& w, const std::string& v) { w.value(v); }
  static nlohmann::json schema(SchemaGen&) { return {{"type", "string"}}; }
  static void debug(std::string& out, const std::string& v) { debug_str(out, v); }
};

template <>
struct Codec<bool> {
  // Only true or false is accepted; 0, 1 and "true" are type errors.
  static bool decode(Node c, bool& out, Ctx& ctx) {
    if (c.kind() != Content::Kind::Bool) return ctx.invalid_type(c, "a boolean");
    out = c.boolean();
    return true;
  }
  static nlohmann::json encode(bool v) { return v; }
  static void write(json::OrderedWriter& w, bool v) { w.value(v); }
  static nlohmann::json schema(SchemaGen&) { return {{"type", "boolean"}}; }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
  requires(std::is_same_v<I, uint32_t> || std::is_same_v<I, uint64_t> || std::is_same_v<I, int32_t> ||
           std::is_same_v<I, int64_t>)
struct Codec<I> {
  static constexpr const char* name() {
    if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, int32_t>) return "i32";
    else return "i64";
  }
  static constexpr const char* format() {
    if constexpr (std::is_same_v<I, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<I, int32_t>) return "int32";
    else return "int64";
  }
  // Node::kind reports every non-negative number as U64, so this branch needs only the upper
  // check. For a u32, 4294967296 gives "invalid value: integer `4294967296`, expected u32".
  static bool decode(Node c, I& out, Ctx& ctx) {
    if (c.kind() == Content::Kind::U64) {
      if (c.u64() > static_cast<uint64_t>(std::numeric_limits<I>::max())) return ctx.invalid_value(c, name());
      out = static_cast<I>(c.u64());
      return true;
    }
    // A negative value is refused outright for unsigned targets. Signed targets check only the
    // minimum, since a negative number is below every maximum.
    if (c.kind() == Content::Kind::I64) {
      if constexpr (std::is_unsigned_v<I>) {
        return ctx.invalid_value(c, name());
      } else {
        if (c.i64() < std::numeric_limits<I>::min()) return ctx.invalid_value(c, name());
        out = static_cast<I>(c.i64());
        return true;
      }
    }
    // Floats, even 5.0, as well as strings, booleans, null, arrays and objects are type mismatches
    // named by the short type name, such as "expected i32".
    return ctx.invalid_type(c, name());
  }
  static nlohmann::json encode(I v) { return v; }
  static void write(json::OrderedWriter& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.value(static_cast<uint64_t>(v));
    else w.value(static_cast<int64_t>(v));
  }
  static nlohmann::json schema(SchemaGen&) {
    nlohmann::json s{{"type", "integer"}, {"format", format()}};
    // Unsigned types add "minimum": 0; no maximum is written for any width.
    if constexpr (std::is_unsigned_v<I>) s["minimum"] = 0;
    return s;
  }
  static void debug(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct Codec<double> {
  // All three number kinds are accepted, with integers converted to double.
  static bool decode(Node c, double& out, Ctx& ctx) {
    switch (c.kind()) {
      case Content::Kind::F64: out = c.f64(); return true;
      case Content::Kind::U64: out = static_cast<double>(c.u64()); return true;
      case Content::Kind::I64: out = static_cast<double>(c.i64()); return true;
      default: return ctx.invalid_type(c, "f64");
    }
  }
  static nlohmann::json encode(double v) { return v; }
  static void write(json::OrderedWriter& w, double v) { w.value(v); }
  static nlohmann::json schema(SchemaGen&) { return {{"type", "number"}, {"format", "double"}}; }
  static void debug(std::string& out, double v) { debug_f64(out, v); }
};

// Any JSON value, such as an operation's input. One the reader deferred is
// built straight from its text, without a tree in between.
template <>
struct Codec<nlohmann::json> {
  // A deferred node is built straight from its text, an in-memory value is copied, and a parsed
  // Content is converted. This codec never fails.
  static bool decode(Node c, nlohmann::json& out, Ctx&) {
    if (c.deferred()) {
      out = json::build_value(c.text(), *c.content());
    } else if (c.value()) {
      out = *c.value();
    } else {
      out = json::to_value(*c.content());
    }
    return true;
  }
  static nlohmann::json encode(const nlohmann::json& v) { return v; }
  static void write(json::OrderedWriter& w, const nlohmann::json& v) { w.value(v); }
  // The schema true admits any JSON value.
  static nlohmann::json schema(SchemaGen&) { return true; }
  static void debug(std::string& out, const nlohmann::json& v) { debug_value(out, v); }
};

template <class U>
struct Codec<std::optional<U>> {
  // null always gives an empty optional without asking U, so the inner codec never sees null here.
  static bool decode(Node c, std::optional<U>& out, Ctx& ctx) {
    if (c.is_null()) {
      out.reset();
      return true;
    }
    // U must be default-constructible. The value is built apart and moved in only on success, so a
    // failed decode leaves `out` as it was.
    U v{};
    if (!Codec<U>::decode(c, v, ctx)) return false;
    out = std::move(v);
    return true;
  }
  // An empty optional encodes and writes as JSON null.
  static nlohmann::json encode(const std::optional<U>& v) { return v ? Codec<U>::encode(*v) : nlohmann::json(); }
  static void write(json::OrderedWriter& w, const std::optional<U>& v) {
    if (v) Codec<U>::write(w, *v);
    else w.value(nullptr);
  }
  static nlohmann::json schema(SchemaGen& g) { return nullable(Codec<U>::schema(g)); }
  static void debug(std::string& out, const std::optional<U>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<U>::debug(out, *v);
    out += ')';
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static bool decode(Node c, std::vector<U>& out, Ctx& ctx) {
    if (!c.is_array()) return ctx.invalid_type(c, "a sequence");
    out.clear();
    // A deferred array's items are counted by reading them: it grows instead.
    if (!c.deferred()) out.reserve(c.size());
    // Stops at the first failing item; the items already decoded stay in `out`.
    return c.each_item([&](Node item) {
      U v{};
      if (!Codec<U>::decode(item, v, ctx)) return false;
      out.push_back(std::move(v));
      return true;
    });
  }
  static nlohmann::json encode(const std::vector<U>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : v) a.push_back(Codec<U>::encode(x));
    return a;
  }
  static nlohmann::json schema(SchemaGen& g) { return {{"type", "array"}, {"items", Codec<U>::schema(g)}}; }
  static void write(json::OrderedWriter& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<U>::write(w, x);
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<U>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<U>::debug(out, v[i]);
    }
    out += ']';
  }
};

// Described types delegate to their declaration.
template <Described T>
struct Codec<T> {
  static const auto& desc() { return describe(tag_t<T>{}); }
  static bool decode(Node c, T& out, Ctx& ctx) { return desc().decode(c, out, ctx); }
  static nlohmann::json encode(const T& v) { return desc().encode(v); }
  static void write(json::OrderedWriter& w, const T& v) { desc().write(w, v); }
  // An inline declaration is written in place at every use. Any other becomes one "$defs" entry
  // per C++ type through SchemaGen::ref, and the lambda generates it only on the first request.
  static nlohmann::json schema(SchemaGen& g) {
    if (desc().is_inline()) return desc().own_schema(g);
    return g.ref(std::type_index(typeid(T)), desc().name(),
                 [](SchemaGen& gen) { return describe(tag_t<T>{}).own_schema(gen); });
  }
  static void debug(std::string& out, const T& v) { desc().debug(out, v); }
};

// ---------------------------------------------------------------- records

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

enum class Presence {
  Required,           // absent: "missing field"; null only where the type takes null
  Optional,           // std::optional: absent or null is empty; may not be left out of the array form
  OptionalDefaulted,  // std::optional: absent or null is empty, also in the array form
  Defaulted,          // absent takes the default; null is refused
};

// Each tag type selects a field() overload, and so a Presence, at compile time.
struct RequiredTag {};
struct OptionalTag {};
struct OptionalDefaultedTag {};
template <class V>
struct DefaultedTag {
  V value;
};
inline constexpr RequiredTag required{};
inline constexpr OptionalTag optional{};
inline constexpr OptionalDefaultedTag optional_defaulted{};
// The value is converted to the member's type only inside field(), so defaulted(false) works for a
// bool member.
template <class V>
DefaultedTag<V> defaulted(V v) {
  return {std::move(v)};
}
using Lines = std::initializer_list<std::string_view>;

// One field's key, presence and documentation, plus its operations bound to a member pointer of T,
// so Record handles every field alike whatever the member type.
template <class T>
struct Field {
  std::string key;
  Presence presence = Presence::Required;
  std::string description;
  nlohmann::json schema_extra;  // merged over the member's schema
  nlohmann::json default_value;  // written as "default" (Defaulted, OptionalDefaulted)
  bool secret = false;           // shown as a redaction mark by debug()
  std::function<bool(Node, T&, Ctx&)> decode;
  // Set for every optional member (it resets it) and for Defaulted fields (it copies the default).
  // This covers every field that may_be_absent, which is the only case decode_object calls it for.
  std::function<void(T&)> set_default;
  std::function<nlohmann::json(const T&)> encode;
  std::function<void(json::OrderedWriter&, const T&)> write;
  std::function<nlohmann::json(SchemaGen&)> schema;
  std::function<void(std::string&, const T&)> debug;

  // Only Required fields appear in the schema's "required" list and raise "missing field" when
  // absent from an object.
  bool may_be_absent() const { return presence != Presence::Required; }
  // Only these may be left off the end of the array form, and only these carry "default" in the
  // schema.
  bool has_default() const { return presence == Presence::Defaulted || presence == Presence::OptionalDefaulted; }
};

// A struct's declaration: its fields in declaration order. It is built by chaining
// rvalue-qualified calls on a temporary, each returning the same object. It decodes from an object
// keyed by field name or from an array in field order.
template <class T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  Record&& doc(Lines lines) && {
    description_ = join_lines(lines);
    return std::move(*this);
  }
  Record&& title(std::string t) && {
    title_ = std::move(t);
    return std::move(*this);
  }
  // Written in place rather than among the definitions.
  Record&& inline_schema() && {
    inline_ = true;
    return std::move(*this);
  }

  template <class M>
  Record&& field(M T::*mp, std::string key, RequiredTag, Lines desc = {}) && {
    add<M>(mp, std::move(key), Presence::Required, desc);
    return std::move(*this);
  }
  template <class M>
  Record&& field(M T::*mp, std::string key, OptionalTag, Lines desc = {}) && {
    static_assert(is_optional<M>, "an optional field is a std::optional");
    add<M>(mp, std::move(key), Presence::Optional, desc);
    return std::move(*this);
  }
  template <class M>
  Record&& field(M T::*mp, std::string key, OptionalDefaultedTag, Lines desc = {}) && {
    static_assert(is_optional<M>, "an optional field is a std::optional");
    add<M>(mp, std::move(key), Presence::OptionalDefaulted, desc);
    // Gives the field "default": null in the schema. Its set_default remains the reset that add()
    // installed.
    fields_.back().default_value = nullptr;
    return std::move(*this);
  }
  template <class M, class V>
  Record&& field(M T::*mp, std::string key, DefaultedTag<V> d, Lines desc = {}) && {
    add<M>(mp, std::move(key), Presence::Defaulted, desc);
    // The default is converted once and kept in the closure. Its encoding becomes the schema's
    // "default", so defaulted(false) gives "default": false.
    M dflt = M(std::move(d.value));
    fields_.back().default_value = Codec<M>::encode(dflt);
    // Copies the default into the member when the field is absent. For an optional member this
    // replaces the reset that add() installed.
    fields_.back().set_default = [mp, dflt](T& obj) { obj.*mp = dflt; };
    return std::move(*this);
  }

  // Options for the field declared last.
  Record&& extra(nlohmann::json schema_members) && {
    // Like secret, validate and decode_with, this acts on fields_.back(), so it must follow a
    // field() call.
    fields_.back().schema_extra = std::move(schema_members);
    return std::move(*this);
  }
  Record&& secret() && {
    fields_.back().secret = true;
    return std::move(*this);
  }
  // A check of the decoded value; a returned text fails the decoding.
  template <class M>
  Record&& validate(M T::*mp, std::function<std::optional<std::string>(const M&)> check) && {
    // Wraps whatever decoder the last field has now, so call order matters. validate after
    // decode_with checks the custom decoder's result, while a later decode_with discards the
    // check. A returned message, such as "must not be empty", becomes the error text, placed at
    // the end of the value.
    auto& f = fields_.back();
    auto inner = std::move(f.decode);
    f.decode = [inner = std::move(inner), mp, check = std::move(check)](Node c, T& obj, Ctx& ctx) {
      if (!inner(c, obj, ctx)) return false;
      if (auto msg = check(obj.*mp)) return ctx.fail(*msg, c.end());
      return true;
    };
    return std::move(*this);
  }
  // A decoder of its own for the field declared last.
  template <class M>
  Record&& decode_with(M T::*mp, std::function<bool(Node, M&, Ctx&)> fn) && {
    // Replaces only the decoder. encode, write, schema and debug still go through Codec<M> as set
    // up by field().
    fields_.back().decode = [mp, fn = std::move(fn)](Node c, T& obj, Ctx& ctx) {
      return fn(c, obj.*mp, ctx);
    };
    return std::move(*this);
  }

  // The fields of a member record, written as if they were this record's.
  template <Described U>
  Record&& flatten(U T::*mp) && {
    // Copies each field of U's declaration, rebinding its operations from U to obj.*mp. The inner
    // keys then decode, encode, write and appear in the schema as if declared here. Only fields U
    // declares at this point are copied.
    for (const auto& inner : describe(tag_t<U>{}).fields()) {
      Field<T> f;
      f.key = inner.key;
      f.presence = inner.presence;
      f.description = inner.description;
      f.schema_extra = inner.schema_extra;
      f.default_value = inner.default_value;
      f.secret = inner.secret;
      f.decode = [mp, d = inner.decode](Node c, T& obj, Ctx& ctx) { return d(c, obj.*mp, ctx); };
      // Copied only when the inner field has one, so a Required inner field stays without a
      // default here as well.
      if (inner.set_default) f.set_default = [mp, d = inner.set_default](T& obj) { d(obj.*mp); };
      f.encode = [mp, e = inner.encode](const T& obj) { return e(obj.*mp); };
      f.write = [mp, w = inner.write](json::OrderedWriter& out, const T& obj) { w(out, obj.*mp); };
      f.schema = inner.schema;
      f.debug = [mp, d = inner.debug](std::string& out, const T& obj) { d(out, obj.*mp); };
      fields_.push_back(std::move(f));
    }
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  bool is_inline() const { return inline_; }
  const std::vector<Field<T>>& fields() const { return fields_; }
  const std::string& description() const { return description_; }

  // "struct X" for errors; a union passes "struct variant U::V" instead.
  std::string expecting() const { return "struct " + name_; }

  // A string where FsWriteInputV1 is expected fails with "invalid type: string \"x\", expected
  // struct FsWriteInputV1".
  bool decode(Node c, T& out, Ctx& ctx) const { return decode_as(c, out, ctx, expecting()); }

  bool decode_as(Node c, T& out, Ctx& ctx, std::string_view expecting) const {
    // Objects match members by key and arrays match items by position; anything else is a type
    // mismatch naming `expecting`.
    if (c.is_object()) return decode_object(c, out, ctx);
    if (c.is_array()) return decode_array(c, out, ctx, expecting);
    return ctx.invalid_type(c, expecting);
  }

  // Every field is set, with an empty optional as null. nlohmann::json keeps keys sorted, so
  // declaration order is lost here; write keeps it.
  nlohmann::json encode(const T& v) const {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& f : fields_) o[f.key] = f.encode(v);
    return o;
  }

  // Members in declaration order, for messages whose key order is fixed.
  void write(json::OrderedWriter& w, const T& v) const {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  // Writes no braces, so Union::write can put the tag and these members into one object.
  void write_fields(json::OrderedWriter& w, const T& v) const {
    for (const auto& f : fields_) {
      w.key(f.key);
      f.write(w, v);
    }
  }

  // The members' schemas under "properties" and the required ones, in
  // declaration order, under "required".
  nlohmann::json own_schema(SchemaGen& g) const {
    nlohmann::json s{{"type", "object"}, {"properties", nlohmann::json::object()}};
    nlohmann::json required = nlohmann::json::array();
    for (const auto& f : fields_) {
      nlohmann::json member = f.schema(g);
      // Extra members override the member schema's keys one by one, and then default and
      // description are added on top of them. A non-object member schema, such as true for raw
      // JSON, is replaced by {} first, so true with a description becomes {"description": ...}.
      if (f.schema_extra.is_object()) {
        if (!member.is_object()) member = nlohmann::json::object();
        for (auto& [k, v] : f.schema_extra.items()) member[k] = v;
      }
      if (f.has_default()) {
        if (!member.is_object()) member = nlohmann::json::object();
        member["default"] = f.default_value;
      }
      if (!f.description.empty()) {
        if (!member.is_object()) member = nlohmann::json::object();
        member["description"] = f.description;
      }
      s["properties"][f.key] = std::move(member);
      // A required path and a defaulted append give "required": ["path"].
      if (!f.may_be_absent()) required.push_back(f.key);
    }
    // "required" is left out entirely when every field may be absent.
    if (!required.empty()) s["required"] = std::move(required);
    if (!description_.empty()) s["description"] = description_;
    if (!title_.empty()) s["title"] = title_;
    return s;
  }

  void debug(std::string& out, const T& v) const { debug_as(out, v, name_); }

  // Gives output such as FsWriteInputV1 { path: "a", append: false }. A record without fields
  // shows its name alone, and a union passes the variant's name as shown_name.
  void debug_as(std::string& out, const T& v, std::string_view shown_name) const {
    out += shown_name;
    if (fields_.empty()) return;
    out += " { ";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) out += ", ";
      out += fields_[i].key;
      out += ": ";
      if (fields_[i].secret) {
        out += kRedacted;
      } else {
        fields_[i].debug(out, v);
      }
    }
    out += " }";
  }

 private:
  template <class M>
  void add(M T::*mp, std::string key, Presence p, Lines desc) {
    Field<T> f;
    f.key = std::move(key);
    f.presence = p;
    f.description = join_lines(desc);
    f.decode = [mp](Node c, T& obj, Ctx& ctx) { return Codec<M>::decode(c, obj.*mp, ctx); };
    // An optional member's default is a reset, so absent and null both leave it empty.
    if constexpr (is_optional<M>) f.set_default = [mp](T& obj) { (obj.*mp).reset(); };
    f.encode = [mp](const T& obj) { return Codec<M>::encode(obj.*mp); };
    f.write = [mp](json::OrderedWriter& w, const T& obj) { Codec<M>::write(w, obj.*mp); };
    f.schema = [](SchemaGen& g) { return Codec<M>::schema(g); };
    f.debug = [mp](std::string& out, const T& obj) { Codec<M>::debug(out, obj.*mp); };
    fields_.push_back(std::move(f));
  }

  // Linear search; the first field declared with the key wins.
  const Field<T>* find(std::string_view key, size_t& index) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) {
        index = i;
        return &fields_[i];
      }
    }
    return nullptr;
  }

  // Unknown keys are skipped. A known key seen a second time fails at once with "duplicate field";
  // that can only happen for nodes read from text, since json values have unique keys. After the
  // walk, each unseen field is either missing, if required, or set to its default. On failure,
  // `out` is left partly filled.
  bool decode_object(Node c, T& out, Ctx& ctx) const {
    std::vector<bool> seen(fields_.size(), false);
    bool ok = true;
    c.each_member([&](std::string_view key, Node value, json::Pos after_key) {
      size_t i = 0;
      const Field<T>* f = find(key, i);
      if (!f) return true;
      if (seen[i]) {
        ok = ctx.duplicate_field(f->key, after_key);
        return false;
      }
      seen[i] = true;
      ok = f->decode(value, out, ctx);
      return ok;
    });
    if (!ok) return false;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      const auto& f = fields_[i];
      if (!f.may_be_absent()) return ctx.missing_field(f.key, c);
      f.set_default(out);
    }
    return true;
  }

  // Items bind to fields in declaration order, and trailing fields left out take their defaults
  // only when has_default. With fields a (required) and b (defaulted), [1] sets a and defaults b,
  // while [] fails with "invalid length 0, expected struct X with 2 elements".
  bool decode_array(Node c, T& out, Ctx& ctx, std::string_view expecting) const {
    const size_t n = fields_.size();
    size_t i = 0;
    bool ok = true;
    std::optional<json::Pos> first_extra;
    c.each_item([&](Node item) {
      if (i == n) {
        // Reading stops at the first surplus item; its start is kept for the Text flavour's error.
        first_extra = item.start();
        return false;
      }
      ok = fields_[i++].decode(item, out, ctx);
      return ok;
    });
    if (!ok) return false;
    // The count reported is the number of items read: with two fields and the input [], the error
    // says invalid length 0.
    for (; i < n; ++i) {
      const auto& f = fields_[i];
      if (!f.has_default()) {
        std::string exp = std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        return ctx.invalid_length(i, exp, c);
      }
      f.set_default(out);
    }
    // Surplus items are reported by flavour. A value reports the array's size and "fewer elements
    // in array". A buffered message names the expected count, so 3 items for 2 fields give
    // "invalid length 3, expected 2 elements in sequence". Text reports "trailing characters".
    if (first_extra) {
      switch (ctx.flavour()) {
        case Flavour::Value:
          return ctx.invalid_length(c.size(), "fewer elements in array", c);
        case Flavour::Buffered:
          return ctx.invalid_length(c.size(),
                                    std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"), c);
        case Flavour::Text: {
          json::Pos p = *first_extra;
          // The error's column is one past the start of the first surplus item.
          p.column += 1;
          return ctx.fail("trailing characters", p);
        }
      }
    }
    return true;
  }

  std::string name_;
  std::string title_;
  std::string description_;
  bool inline_ = false;
  std::vector<Field<T>> fields_;
};

// ---------------------------------------------------------------- string enums

template <class E>
class StringEnum {
 public:
  // One accepted text: wire is what encodes and decodes, and debug_name is what debug shows.
  struct Value {
    E value;
    std::string wire;
    std::string debug_name;
    std::string description;
  };

  explicit StringEnum(std::string name) : name_(std::move(name)) {}

  StringEnum&& doc(Lines lines) && {
    description_ = join_lines(lines);
    return std::move(*this);
  }
  // wires_ holds views into the strings in values_. It is rebuilt after every push_back, which may
  // move those strings.
  StringEnum&& value(E v, std::string wire, std::string debug_name, Lines desc = {}) && {
    values_.push_back(Value{v, std::move(wire), std::move(debug_name), join_lines(desc)});
    wires_.clear();
    for (const auto& x : values_) wires_.push_back(x.wire);
    return std::move(*this);
  }
  // A schema written instead of the one made from the values, for a type
  // whose documents group its values in a shape of their own.
  StringEnum&& custom_schema(nlohmann::json s) && {
    custom_ = std::move(s);
    return std::move(*this);
  }
  // The value that every other text decodes to.
  StringEnum&& other(E v, std::string debug_name) && {
    other_ = Value{v, {}, std::move(debug_name), {}};
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  bool is_inline() const { return false; }

  // A value not declared with value(), such as one given only to other(), encodes and writes as an
  // empty string.
  std::string_view wire(E v) const {
    for (const auto& x : values_) {
      if (x.value == v) return x.wire;
    }
    return {};
  }

  // Accepts "name" or a one-member map {"name": payload}. {"a":1,"b":2} fails with "invalid value:
  // map, expected map with a single key".
  bool decode(Node c, E& out, Ctx& ctx) const {
    if (c.is_object()) {
      if (c.size() != 1) return ctx.invalid_value(c, "map with a single key");
      // A one-key map names the value by its key; the member lives only
      // while it is handed out.
      bool ok = false;
      c.each_member([&](std::string_view key, Node value, json::Pos) {
        ok = decode_named(key, &value, c, out, ctx);
        return false;
      });
      return ok;
    }
    if (!c.is_string()) return ctx.invalid_type(c, "string or map");
    return decode_named(c.string(), nullptr, c, out, ctx);
  }

  bool decode_named(std::string_view text, const Node* payload, Node c, E& out, Ctx& ctx) const {
    const Value* hit = nullptr;
    // No early exit, so the last value declared with this text wins. An unknown text falls back to
    // other(), or else fails with a list of the declared texts.
    for (const auto& x : values_) {
      if (x.wire == text) hit = &x;
    }
    if (!hit && other_) hit = &*other_;
    if (!hit) return ctx.unknown_variant(text, wires_, c);
    // The named value carries nothing: null, or, in a buffered message, an
    // empty map.
    if (payload && !payload->is_null() &&
        !(ctx.flavour() == Flavour::Buffered && payload->is_object() && payload->size() == 0)) {
      // {"a": 1} fails with "invalid type: integer `1`, expected unit". {"a": {}} is accepted only
      // in a buffered message.
      return ctx.invalid_type(*payload, "unit");
    }
    out = hit->value;
    return true;
  }

  nlohmann::json encode(E v) const { return std::string(wire(v)); }
  void write(json::OrderedWriter& w, E v) const { w.value(wire(v)); }

  nlohmann::json own_schema(SchemaGen&) const {
    // Without any value description the schema is {"type":"string","enum":[...]}. With at least
    // one, every value becomes a oneOf alternative holding its const. other() adds nothing, so
    // only declared texts are listed.
    if (custom_) return *custom_;
    bool documented = false;
    for (const auto& x : values_) documented |= !x.description.empty();
    nlohmann::json s;
    if (documented) {
      s["oneOf"] = nlohmann::json::array();
      for (const auto& x : values_) {
        nlohmann::json alt{{"type", "string"}, {"const", x.wire}};
        if (!x.description.empty()) alt["description"] = x.description;
        s["oneOf"].push_back(std::move(alt));
      }
    } else {
      s["type"] = "string";
      s["enum"] = nlohmann::json::array();
      for (const auto& x : values_) s["enum"].push_back(x.wire);
    }
    if (!description_.empty()) s["description"] = description_;
    return s;
  }

  // For a value not declared with value(), shows other's debug_name if there is one, and otherwise
  // appends nothing.
  void debug(std::string& out, E v) const {
    for (const auto& x : values_) {
      if (x.value == v) {
        out += x.debug_name;
        return;
      }
    }
    if (other_) out += other_->debug_name;
  }

 private:
  std::string name_;
  std::string description_;
  std::vector<Value> values_;
  std::vector<std::string_view> wires_;
  std::optional<Value> other_;
  std::optional<nlohmann::json> custom_;
};

// ---------------------------------------------------------------- newtypes

template <class T, class Inner>
class Newtype {
 public:
  Newtype(std::string name, Inner T::*mp) : name_(std::move(name)), mp_(mp) {}

  Newtype&& doc(Lines lines) && {
    description_ = join_lines(lines);
    return std::move(*this);
  }
  Newtype&& inline_schema() && {
    inline_ = true;
    return std::move(*this);
  }
  Newtype&& extra(nlohmann::json schema_members) && {
    extra_ = std::move(schema_members);
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  bool is_inline() const { return inline_; }

  // Decodes, encodes and writes exactly as the inner value, with no wrapping on the wire; only
  // debug shows the name, as in Name("x").
  bool decode(Node c, T& out, Ctx& ctx) const { return Codec<Inner>::decode(c, out.*mp_, ctx); }
  nlohmann::json encode(const T& v) const { return Codec<Inner>::encode(v.*mp_); }
  void write(json::OrderedWriter& w, const T& v) const { Codec<Inner>::write(w, v.*mp_); }
  // The inner schema is made first; extra members then override it key by key, and the description
  // comes last.
  nlohmann::json own_schema(SchemaGen& g) const {
    nlohmann::json s = Codec<Inner>::schema(g);
    if (extra_.is_object()) {
      for (auto& [k, v] : extra_.items()) s[k] = v;
    }
    if (!description_.empty()) s["description"] = description_;
    return s;
  }
  void debug(std::string& out, const T& v) const {
    out += name_;
    out += '(';
    Codec<Inner>::debug(out, v.*mp_);
    out += ')';
  }

 private:
  std::string name_;
  std::string description_;
  nlohmann::json extra_;
  bool inline_ = false;
  Inner T::*mp_;
};

// ---------------------------------------------------------------- tagged unions

// A union is a type deriving from std::variant with `using Base = std::variant<...>`.
// Each alternative is a struct: a declared Record (a struct variant) or any
// default-constructible struct declared as a unit variant.
template <class U>
class Union {
  using Base = typename U::Base;

  // One variant: its wire tag, the C++ alternative index within Base that identifies it, and
  // operations that take the whole U.
  struct Alt {
    std::string tag;
    std::string variant;  // the name shown by debug and in expectations
    std::string title;
    std::string description;
    // Position of P among Base's alternatives; alt_of finds the Alt for a held value by this
    // number.
    size_t index = 0;
    bool unit = false;
    // Set only by other(). Such a variant is never matched by tag and is left out of the schema.
    bool catch_all = false;
    std::function<bool(Node, U&, Ctx&, std::string_view)> decode;
    std::function<nlohmann::json(const U&)> encode;
    std::function<void(json::OrderedWriter&, const U&)> write_fields;
    std::function<nlohmann::json(SchemaGen&)> payload_schema;
    std::function<void(std::string&, const U&)> debug;
  };

 public:
  Union(std::string name, std::string tag_key) : name_(std::move(name)), tag_key_(std::move(tag_key)) {}

  Union&& doc(Lines lines) && {
    description_ = join_lines(lines);
    return std::move(*this);
  }

  // A variant whose fields are those of the Record P.
  template <Described P>
  Union&& alt(std::string tag, std::string variant, std::string title = {}, Lines desc = {}) && {
    Alt a = base<P>(std::move(tag), std::move(variant), std::move(title), desc);
    // P is decoded from the rest of the message, with `exp` ("struct variant U::V") naming it in
    // errors.
    a.decode = [](Node c, U& out, Ctx& ctx, std::string_view exp) {
      P p{};
      if (!describe(tag_t<P>{}).decode_as(c, p, ctx, exp)) return false;
      out = U(std::move(p));
      return true;
    };
    // std::get<P> on the Base view. alt_of chose this Alt by the held index, so P is the
    // alternative that is held.
    a.encode = [](const U& v) { return describe(tag_t<P>{}).encode(std::get<P>(static_cast<const Base&>(v))); };
    a.write_fields = [](json::OrderedWriter& w, const U& v) {
      describe(tag_t<P>{}).write_fields(w, std::get<P>(static_cast<const Base&>(v)));
    };
    a.payload_schema = [](SchemaGen& g) { return describe(tag_t<P>{}).own_schema(g); };
    a.debug = [variant = a.variant](std::string& out, const U& v) {
      describe(tag_t<P>{}).debug_as(out, std::get<P>(static_cast<const Base&>(v)), variant);
    };
    alts_.push_back(std::move(a));
    return std::move(*this);
  }

  // A variant without fields; whatever else the message holds is ignored.
  template <class P>
  Union&& unit(std::string tag, std::string variant, std::string title = {}, Lines desc = {}) && {
    Alt a = base<P>(std::move(tag), std::move(variant), std::move(title), desc);
    a.unit = true;
    // The rest of an object form is ignored; an array form must end with
    // the tag.
    a.decode = [](Node rest, U& out, Ctx& ctx, std::string_view) {
      // ["stop", 1] gives "invalid length 1, expected 0 elements in sequence", counted after the
      // tag.
      if (rest.is_array() && rest.size() != 0) return ctx.invalid_length(rest.size(), "0 elements in sequence", rest);
      out = U(P{});
      return true;
    };
    // Encodes as {}, so Union::encode adds only the tag.
    a.encode = [](const U&) { return nlohmann::json::object(); };
    a.write_fields = [](json::OrderedWriter&, const U&) {};
    a.payload_schema = [](SchemaGen&) { return nlohmann::json{{"type", "object"}}; };
    a.debug = [variant = a.variant](std::string& out, const U&) { out += variant; };
    alts_.push_back(std::move(a));
    return std::move(*this);
  }

  // The variant every unknown tag selects.
  template <class P>
  Union&& other(std::string variant) && {
    // The empty tag is never compared, since select checks catch_all before comparing tags.
    std::move(*this).template unit<P>("", std::move(variant));
    alts_.back().catch_all = true;
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  bool is_inline() const { return false; }
  std::string expecting() const { return "internally tagged enum " + name_; }

  // Works in two phases. First, with positions on, it finds the tag (the member named tag_key_, or
  // the array's first item) and picks the variant. Then, in the Buffered flavour, it decodes that
  // variant from the same node without its tag. {"type":"a","type":"b"} fails with "duplicate
  // field `type`", and both {} and [] fail with "missing field `type`".
  bool decode(Node c, U& out, Ctx& ctx) const {
    const Alt* alt = nullptr;
    // The rest of the message: the same node, seen without its tag.
    Node rest = c;
    {
      Ctx::PositionScope scope(ctx);
      if (c.is_object()) {
        bool tagged = false;
        bool ok = true;
        // The whole object is walked, so a second tag member is caught even after the first one
        // selected a variant.
        c.each_member([&](std::string_view key, Node value, json::Pos after_key) {
          if (key != tag_key_) return true;
          if (tagged) {
            ok = ctx.duplicate_field(tag_key_, after_key);
            return false;
          }
          tagged = true;
          ok = select(value, alt, ctx);
          return ok;
        });
        if (!ok) return false;
        if (!tagged) return ctx.missing_field(tag_key_, c);
        rest = c.without_member(tag_key_);
      } else if (c.is_array()) {
        bool tagged = false;
        bool ok = true;
        c.each_item([&](Node first) {
          tagged = true;
          ok = select(first, alt, ctx);
          // Only the first item is read; the rest stay for the variant.
          return false;
        });
        // An empty array counts as a missing tag.
        if (!tagged) return ctx.missing_field(tag_key_, c);
        if (!ok) return false;
        rest = c.without_first();
      } else {
        return ctx.invalid_type(c, expecting());
      }
    }
    // Every path that reaches this line has set alt: select either set it or made the decode
    // return.
    std::string exp = "struct variant " + name_ + "::" + alt->variant;
    // Lives until alt->decode returns; its destructor restores the caller's flavour and positions.
    Ctx::BufferedScope buffered(ctx);
    return alt->decode(rest, out, ctx, exp);
  }

  nlohmann::json encode(const U& v) const {
    // The tag is set after the payload, so a payload member named like the tag key is overwritten
    // by it.
    const Alt& a = alt_of(v);
    nlohmann::json o = a.encode(v);
    o[tag_key_] = a.tag;
    return o;
  }

  // One object alternative per declared variant, with the tag as a string const listed first in
  // "required". The catch-all is left out, so the schema names only known tags even though
  // decoding takes any tag when other() is declared.
  nlohmann::json own_schema(SchemaGen& g) const {
    nlohmann::json one = nlohmann::json::array();
    for (const auto& a : alts_) {
      if (a.catch_all) continue;
      nlohmann::json s = a.payload_schema(g);
      s["type"] = "object";
      if (!s.contains("properties")) s["properties"] = nlohmann::json::object();
      s["properties"][tag_key_] = {{"type", "string"}, {"const", a.tag}};
      nlohmann::json required = nlohmann::json::array({tag_key_});
      if (s.contains("required")) {
        for (auto& r : s["required"]) required.push_back(r);
      }
      s["required"] = std::move(required);
      if (!a.title.empty()) s["title"] = a.title;
      if (!a.description.empty()) s["description"] = a.description;
      one.push_back(std::move(s));
    }
    nlohmann::json s{{"oneOf", std::move(one)}};
    if (!description_.empty()) s["description"] = description_;
    return s;
  }

  // The tag first, then the variant's members in declaration order.
  void write(json::OrderedWriter& w, const U& v) const {
    const Alt& a = alt_of(v);
    w.begin_object();
    w.key(tag_key_).value(a.tag);
    a.write_fields(w, v);
    w.end_object();
  }

  void debug(std::string& out, const U& v) const { alt_of(v).debug(out, v); }

  // The wire tag of the variant `v` holds.
  const std::string& tag_of(const U& v) const { return alt_of(v).tag; }

 private:
  template <class P>
  Alt base(std::string tag, std::string variant, std::string title, Lines desc) {
    Alt a;
    a.tag = std::move(tag);
    a.variant = std::move(variant);
    a.title = std::move(title);
    a.description = join_lines(desc);
    // variant_npos when P is not an alternative of Base; alt_of then never matches this Alt.
    a.index = index_of<P>(std::make_index_sequence<std::variant_size_v<Base>>{});
    return a;
  }

  template <class P, size_t... I>
  static constexpr size_t index_of(std::index_sequence<I...>) {
    size_t found = std::variant_npos;
    ((std::is_same_v<P, std::variant_alternative_t<I, Base>> ? (found = I, 0) : 0), ...);
    return found;
  }

  const Alt& alt_of(const U& v) const {
    // An index with no declared Alt falls back to the first declared one.
    size_t i = static_cast<const Base&>(v).index();
    for (const auto& a : alts_) {
      if (a.index == i) return a;
    }
    return alts_.front();
  }

  // The tag must be a string. An exact tag match wins over the catch-all whatever their
  // declaration order; with neither, the error lists every declared tag.
  bool select(Node tag, const Alt*& alt, Ctx& ctx) const {
    if (!tag.is_string()) return ctx.invalid_type(tag, "variant identifier");
    const Alt* other = nullptr;
    for (const auto& a : alts_) {
      if (a.catch_all) {
        other = &a;
      } else if (a.tag == tag.string()) {
        alt = &a;
        return true;
      }
    }
    if (other) {
      alt = other;
      return true;
    }
    std::vector<std::string_view> tags;
    for (const auto& a : alts_) tags.push_back(a.tag);
    return ctx.unknown_variant(tag.string(), tags, tag);
  }

  std::string name_;
  std::string tag_key_;
  std::string description_;
  std::vector<Alt> alts_;
};

// ---------------------------------------------------------------- entry points

template <class T>
Result<T, json::Error> decode_node(Node c, Ctx& ctx) {
  // T must be default-constructible. On failure, the error recorded in the Ctx is moved out.
  T out{};
  if (!Codec<T>::decode(c, out, ctx)) return Err(std::move(ctx).error());
  return out;
}

template <class T>
Result<T, json::Error> decode_content(const Content& c, Flavour flavour) {
  // A fresh Ctx per call, so no error or scope state carries over between decodes.
  Ctx ctx(flavour);
  return decode_node<T>(c, ctx);
}

// An operation input: a JSON value, keys visited in byte order, read where
// it is.
template <class T>
Result<T, json::Error> decode_value(const nlohmann::json& v) {
  Ctx ctx(Flavour::Value);
  return decode_node<T>(Node::of_value(v), ctx);
}

// How a text is read: into a tree of every node first, or checked whole and
// then built only where a decoder reads, one level at a time (a JSON value
// straight from its text), so that what nothing reads costs nothing however
// large. Both come to the same value or the same error.
enum class Build { Tree, AsRead };

// A whole text holding one T. A type error in the value is reported before
// anything wrong after it, as the peer decoder does.
template <class T>
Result<T, json::Error> decode_text(std::string_view text, Flavour flavour = Flavour::Text,
                                   Build build = Build::Tree) {
  json::Reader reader(text);
  // outline checks the whole text but builds only the root, leaving deeper levels to be read as
  // decoders ask; value builds every node first.
  auto c = build == Build::AsRead ? reader.outline() : reader.value();
  if (!c) return Err(std::move(c).error());
  Ctx ctx(flavour);
  auto v = decode_node<T>(Node(*c, text), ctx);
  // A decode error returns before reader.end() runs, so it is reported ahead of anything wrong
  // after the value.
  if (!v) return v;
  auto end = reader.end();
  // end() covers what follows the value in the text; its error is returned only when decoding
  // succeeded.
  if (!end) return Err(std::move(end).error());
  return v;
}

template <class T>
nlohmann::json encode(const T& v) {
  return Codec<T>::encode(v);
}

// The root schema document of T.
template <Described T>
nlohmann::json root_schema() {
  // The root's own schema is made directly rather than through ref, so the root type gets a
  // "$defs" entry only if some member refers back to it.
  SchemaGen g;
  const auto& d = describe(tag_t<T>{});
  nlohmann::json s = d.own_schema(g);
  // root adds the declaration's name as "title" unless own_schema already set one, then attaches
  // "$schema" and any "$defs".
  return std::move(g).root(std::move(s), d.name());
}

// Compact text with members in declaration order.
template <class T>
std::string write_ordered(const T& v) {
  json::OrderedWriter w;
  // Members come out in declaration order, and a union's tag comes first.
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  Codec<T>::debug(out, v);
  return out;
}

}  // namespace zorv::wire
