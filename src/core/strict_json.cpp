#include "core/strict_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm {
namespace {

// Builds the value from the parser's events with an explicit stack, so neither
// parsing nor building recurses.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictBuilder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Json* object = stack_.back();
    if (object->contains(k)) return refuse("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value and answers where it now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) return refuse("nesting deeper than " + std::to_string(max_depth_));
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  size_t max_depth_;
  Json root_;
  std::vector<Json*> stack_;
  string_t key_;
  std::string error_;
};

template <class Json>
Result<Json> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF") && options.refuse_byte_order_mark) return fail("byte-order mark not allowed");
  StrictBuilder<Json> builder(options.max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  return parse_strict<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text, const StrictJsonOptions& options) {
  return parse_strict<nlohmann::ordered_json>(text, options);
}

}  // namespace qm
