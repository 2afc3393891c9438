// The strict reader of the bootstrap document.
#include <array>
#include <deque>

#include <nlohmann/json.hpp>

#include "masque/engine/bootstrap.hpp"

namespace masque::engine {

namespace {

using json = nlohmann::json;

// Deeper than any document the engine reads; bounds the work on hostile input.
constexpr std::size_t MAX_NESTING = 128;

// Builds a DOM from SAX events. A member given twice is replaced by a binary value (which JSON
// text cannot produce), so the typed reader can reject it when it is a member it reads; the
// later values go to scratch storage.
class DomBuilder {
 public:
  // The finished tree; meaningful only when the parse succeeded.
  json root;
  std::optional<std::string> error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Chooses where the next value goes. For {"a":1,"a":2} the tree ends up with the binary marker
  // under "a", and the 2 lands in scratch_. A third "a" finds the marker and is treated the same
  // way.
  bool key(json::string_t& k) {
    // The parser reports keys only inside an object, so the stack is not empty and its top is that
    // object.
    json& obj = *stack_.back();
    if (auto it = obj.find(k); it != obj.end()) {
      *it = json::binary({});
      slot_ = &scratch_.emplace_back();
    } else {
      slot_ = &obj[k];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Cuts the library's bracketed exception tag off the front, leaving the readable message.
    if (what.starts_with('[')) what.remove_prefix(std::min(what.size(), what.find("] ") + 2));
    error = std::string(what);
    return false;
  }

 private:
  // Stores a value at the current position (the root, the end of the open array, or the slot
  // picked by key()) and returns its address. Appending to an array may move its earlier elements,
  // but those are closed and off the stack by then, so no pointer on the stack goes stale.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root = json(std::forward<V>(v));
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(json(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json container) {
    // Checked before the push: 128 open containers are accepted and the 129th is refused.
    // Returning false stops the parser.
    if (stack_.size() >= MAX_NESTING) {
      error = fmt::format("nesting deeper than {} levels", MAX_NESTING);
      return false;
    }
    // The address must be that of the stored container, not of the argument, since later events
    // fill it in place.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The open containers, outermost first. They point into root or scratch_ and own nothing.
  std::vector<json*> stack_;
  // Target of the next member value. Nested objects overwrite it, which is harmless because key()
  // sets it again before each member's value.
  json* slot_ = nullptr;
  // A deque keeps the addresses of existing elements when it grows at the end; stack_ may point at
  // a container in here while further duplicates are added.
  std::deque<json> scratch_;
};

// Thrown by the readers below and turned into a failed result in parse_bootstrap. It does not
// derive from std::exception, hence its own handler there.
struct ReadError {
  std::string text;
};

std::string_view type_name(const json& v) {
  if (v.is_binary()) return "duplicate";
  return v.type_name();
}

// Builds the location shown in errors: "nodes[0]" and "addr" give "nodes[0].addr", while a
// top-level member is just its name.
std::string member_path(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

// The member values of one object, in the order of `names`; nullptr for absent or null. The
// object may also be written as an array of exactly those values.
template <std::size_t N>
std::array<const json*, N> members(const json& v, const std::array<std::string_view, N>& names, const std::string& path,
                                   std::string_view what) {
  std::array<const json*, N> out{};
  const std::string shown = path.empty() ? std::string(what) : fmt::format("\"{}\"", path);
  if (v.is_object()) {
    // Only the listed names are looked up, so unknown members are ignored, even when they are
    // given twice.
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) continue;
      if (it->is_binary()) throw ReadError{fmt::format("member \"{}\" given twice", member_path(path, names[i]))};
      if (!it->is_null()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    // The length must match exactly; a shorter array is refused, not padded. An unset value is
    // written as null, so an app may be given as [null, null].
    if (v.size() != N) {
      throw ReadError{fmt::format("{}: expected an object or an array of {} values, found an array of {} values", shown,
                                  N, v.size())};
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!v[i].is_null()) out[i] = &v[i];
    return out;
  }
  throw ReadError{fmt::format("{}: expected an object, found {}", shown, type_name(v))};
}

// Turns the nullptr from members() into an error, so an explicit null is reported as missing, like
// an absent member.
const json& required(const json* v, const std::string& parent, std::string_view name) {
  if (!v) {
    if (parent.empty()) throw ReadError{fmt::format("missing member \"{}\"", name)};
    throw ReadError{fmt::format("missing member \"{}\" in \"{}\"", name, parent)};
  }
  return *v;
}

std::string read_string(const json& v, const std::string& path) {
  if (!v.is_string()) throw ReadError{fmt::format("\"{}\": expected a string, found {}", path, type_name(v))};
  return v.get<std::string>();
}

// Absent and null give no value, but a value of another type is still an error.
std::optional<std::string> optional_string(const json* v, const std::string& path) {
  if (!v) return std::nullopt;
  return read_string(*v, path);
}

// One element that is not a string fails the whole list, and the message names its index, as in
// "route.nets[3]".
std::vector<std::string> read_strings(const json& v, const std::string& path) {
  if (!v.is_array()) throw ReadError{fmt::format("\"{}\": expected an array, found {}", path, type_name(v))};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(read_string(v[i], fmt::format("{}[{}]", path, i)));
  return out;
}

// The braced initializer is evaluated left to right, so with several bad members the error names
// the first in the order of `names`.
BootstrapNode read_node(const json& v, const std::string& path) {
  constexpr std::array<std::string_view, 3> names{"name", "addr", "ca_pem"};
  const auto m = members(v, names, path, "BootstrapNode");
  return BootstrapNode{read_string(required(m[0], path, names[0]), member_path(path, names[0])),
                       read_string(required(m[1], path, names[1]), member_path(path, names[1])),
                       read_string(required(m[2], path, names[2]), member_path(path, names[2]))};
}

BootstrapKey read_key(const json& v) {
  constexpr std::array<std::string_view, 2> names{"name", "secret"};
  const std::string path = "key";
  const auto m = members(v, names, path, "BootstrapKey");
  return BootstrapKey{read_string(required(m[0], path, names[0]), "key.name"),
                      read_string(required(m[1], path, names[1]), "key.secret")};
}

BootstrapRoute read_route(const json& v) {
  constexpr std::array<std::string_view, 2> names{"nets", "domain_suffixes"};
  const std::string path = "route";
  const auto m = members(v, names, path, "BootstrapRoute");
  return BootstrapRoute{read_strings(required(m[0], path, names[0]), "route.nets"),
                        read_strings(required(m[1], path, names[1]), "route.domain_suffixes")};
}

// Both members are optional: an empty object is valid and yields an app with neither set.
BootstrapApp read_app(const json& v) {
  constexpr std::array<std::string_view, 2> names{"min_engine_version", "latest_url"};
  const auto m = members(v, names, "app", "BootstrapApp");
  return BootstrapApp{optional_string(m[0], "app.min_engine_version"), optional_string(m[1], "app.latest_url")};
}

// Only "nodes" is required, and it may be empty. The other parts may be left out, but one that is
// present and malformed fails the whole document.
BootstrapResp read_resp(const json& v) {
  constexpr std::array<std::string_view, 4> names{"nodes", "key", "route", "app"};
  const auto m = members(v, names, "", "BootstrapResp");
  BootstrapResp r;
  const json& nodes = required(m[0], "", names[0]);
  if (!nodes.is_array()) throw ReadError{fmt::format("\"nodes\": expected an array, found {}", type_name(nodes))};
  r.nodes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) r.nodes.push_back(read_node(nodes[i], fmt::format("nodes[{}]", i)));
  if (m[1]) r.key = read_key(*m[1]);
  if (m[2]) r.route = read_route(*m[2]);
  if (m[3]) r.app = read_app(*m[3]);
  return r;
}

}  // namespace

Expected<BootstrapResp> parse_bootstrap(std::string_view body) {
  DomBuilder dom;
  try {
    // False covers bad syntax, text after the document and the nesting limit; the first two reach
    // `error` through parse_error(), the last through open().
    if (!json::sax_parse(body.begin(), body.end(), &dom) || dom.error) {
      return fail(dom.error.value_or("invalid JSON"));
    }
    // The readers copy their strings out of the tree, so the result outlives `dom`.
    return read_resp(dom.root);
  } catch (const ReadError& e) {
    return fail(e.text);
  } catch (const std::exception& e) {
    // The JSON library reports a few limits by exception; they are input errors too.
    return fail(e.what());
  }
}

}  // namespace masque::engine
