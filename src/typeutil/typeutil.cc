/*
 * Turns loosely typed JSON values into bool, text or 32-bit integers, or into an error that shows
 * the value and its type. Bool, String and Int test the type first and take numbers through
 * Number, so integer and floating-point forms of one value convert alike. FormatV and JSONType
 * supply the wording of the errors for types that have no conversion.
 */
#include "typeutil/typeutil.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text_forms.h"

namespace typeutil {

std::string JSONType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "invalid";
}

// A value that is no number gives 0, the same as a real zero, so callers test is_number() first.
// Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
double Number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return 0;
  }
}

std::string FormatV(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return base::FormatFloatV(Number(v));
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        // Nested values recurse, and texts go in without quotes, so ["a b"] and ["a","b"] both
        // give "[a b]".
        out += FormatV(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += FormatV(e);
      }
      return out + "}";
    }
    default:
      return "<nil>";
  }
}

base::Result<bool> Bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return Number(v) > 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Any other text, such as "yes" or "TRUE", is false and not an error; only null, arrays,
    // objects and the like fail.
    return s == "true" || s == "1";
  }
  return base::Errorf("can't convert {} ({}) to bool", FormatV(v), JSONType(v));
}

base::Result<std::string> String(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::FormatFloatPlain(Number(v));
  return base::Errorf("can't convert {} ({}) to string", FormatV(v), JSONType(v));
}

base::Result<int32_t> Int(const Json& v) {
  if (v.is_number()) {
    const double d = std::trunc(Number(v));
    if (std::isnan(d)) return 0;
    // Casting a double that int32_t can't hold is undefined behaviour, so NaN and both limits are
    // dealt with before the cast. 3000000000 gives 2147483647, and -1.9, already truncated, gives
    // -1.
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max()))
      return std::numeric_limits<int32_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min()))
      return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // One optional sign, then decimal digits only ("+-5" is no number).
    std::string_view digits = s;
    bool bad_sign = false;
    // std::from_chars accepts a leading "-" but no "+", so the plus is taken off here. Without
    // `bad_sign`, "+-5" would then parse as -5.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      bad_sign = !digits.empty() && digits.front() == '-';
    }
    int32_t out = 0;
    const char* end = digits.data() + digits.size();
    auto r = std::from_chars(digits.data(), end, out);
    // Stopping before `end` catches trailing text ("12x"). An out-of-range result is let through
    // here because from_chars still moves past all the digits, so "99999999999" gets the range
    // error below while "99999999999x" counts as no integer.
    if (bad_sign || digits.empty() || r.ptr != end ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) ||
        (!digits.empty() && digits.front() == '+')) {
      return base::Errorf("can't convert {} to integer: not a decimal integer", base::Quote(s));
    }
    // Unlike a JSON number, a text outside the range is refused, not clamped.
    if (r.ec == std::errc::result_out_of_range) {
      return base::Errorf("can't convert {} to integer: out of the 32-bit range", base::Quote(s));
    }
    return out;
  }
  return base::Errorf("can't convert {} ({}) to integer", FormatV(v), JSONType(v));
}

}  // namespace typeutil
