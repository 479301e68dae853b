#include "models/field.hpp"

#include <fmt/format.h>

namespace tolvu::models::field_detail {

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a number with a fraction";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    default:
      return "an unsupported value";
  }
}

Error Mismatch(std::string_view expected, const Json& got) {
  return Error(fmt::format("expected {}, got {}", expected, KindName(got)));
}

std::string FloatText(double v) { return JsonFormatFloat(v); }

}  // namespace tolvu::models::field_detail
