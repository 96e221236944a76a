#include "zones/json.h"

#include <fmt/format.h>

#include <iterator>
#include <vector>

namespace zones {

namespace {

using Json = typeutil::Json;

// An input iterator over the text that counts the bytes the parser has taken, so that
// errors found by the handler itself (nesting) can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, size_t* count) : p_(p), count_(count) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (count_ != nullptr) ++*count_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  size_t* count_ = nullptr;
};

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error ..."
// -> "syntax error ...": the zone reader states the place itself.
std::string PlainMessage(const std::string& what) {
  std::string_view s = what;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  constexpr std::string_view kAt = "parse error at ";
  constexpr std::string_view kPlain = "parse error: ";
  if (s.substr(0, kAt.size()) == kAt) {
    const size_t colon = s.find(": ");
    if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
  } else if (s.substr(0, kPlain.size()) == kPlain) {
    s.remove_prefix(kPlain.size());
  }
  return std::string(s);
}

// Builds the document like nlohmann's own DOM parser, with the differences the zone
// reader needs: every number is a double, nesting is bounded, and so are the members of
// the top-level "data" object when a bound is set.
class DomBuilder {
 public:
  DomBuilder(JsonParse& out, JsonLimits limits, size_t text_size, const size_t* consumed)
      : out_(out),
        max_depth_(limits.max_depth),
        max_labels_(limits.max_labels),
        text_size_(text_size),
        consumed_(consumed) {}

  bool complete() const { return complete_; }

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) {
    return put(Json(static_cast<double>(v))) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return put(Json(static_cast<double>(v))) != nullptr;
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return put(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // not produced by the JSON format

  bool start_object(size_t) {
    // The value of the top-level object's "data" member holds the labels.
    const bool labels = stack_.size() == 1 && top_key_is_data_;
    if (!open(Json::object())) return false;
    if (labels) labels_ = stack_.back();
    return true;
  }
  bool key(Json::string_t& k) {
    if (stack_.size() == 1) top_key_is_data_ = k == "data";
    // A repeated member replaces the earlier one: the last occurrence counts.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    Json& slot = members[k];
    slot = nullptr;
    element_ = &slot;
    // Counted as they come, so that a file far over the bound is not built whole first.
    if (max_labels_ > 0 && stack_.back() == labels_ && members.size() > max_labels_) {
      out_.too_many_labels = true;
      return false;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (complete_) {
      // The value was whole; what follows it is not white space.
      out_.extra_data = true;
      return false;
    }
    out_.error = PlainMessage(ex.what());
    // The parser counts one byte past the end when the input ran out: such a document
    // was cut short and has no place to show.
    out_.has_offset = position <= text_size_;
    out_.offset = static_cast<int64_t>(position);
    return false;
  }

 private:
  Json* put(Json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      if (!out_.value.is_structured()) complete_ = true;
      return &out_.value;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) {
      out_.error = fmt::format("nesting deeper than {} levels", max_depth_);
      out_.has_offset = true;
      out_.offset = static_cast<int64_t>(*consumed_);
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    if (stack_.back() == labels_) labels_ = nullptr;
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  JsonParse& out_;
  const size_t max_depth_;
  const size_t max_labels_;
  const size_t text_size_;
  const size_t* consumed_;
  std::vector<Json*> stack_;
  Json* element_ = nullptr;
  bool complete_ = false;
  // The last member name of the top-level object was "data".
  bool top_key_is_data_ = false;
  // The "data" object being built; null outside it.
  const Json* labels_ = nullptr;
};

bool AllWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

JsonParse ParseJSON(std::string_view text, JsonLimits limits) {
  JsonParse out;
  if (AllWhiteSpace(text)) {
    out.error = "empty input: no JSON value";
    return out;
  }
  size_t consumed = 0;
  DomBuilder builder(out, limits, text.size(), &consumed);
  const char* begin = text.data();
  Json::sax_parse(CountingIterator(begin, &consumed),
                  CountingIterator(begin + text.size(), nullptr), &builder,
                  nlohmann::json::input_format_t::json, /*strict=*/true);
  out.ok = builder.complete();
  if (out.ok) out.error.clear();
  return out;
}

}  // namespace zones
