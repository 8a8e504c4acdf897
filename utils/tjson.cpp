/*
 * Implements JsonWrapper on top of jsoncpp. Every text constructor funnels into parse(), which
 * resets the value, runs a CharReader and turns any failure into a T::Exception. Both assignment
 * operators share one self-check. The two renderings use jsoncpp's styled writer and a default
 * StreamWriterBuilder.
 */
#include "utils/tjson.h"

#include "utils/exception.h"

#include <memory>

namespace T {

JsonWrapper::JsonWrapper() {}

JsonWrapper::JsonWrapper(const Json::Value& value) : Json::Value(value) {}

JsonWrapper::JsonWrapper(const std::string& text) { parse(text); }

// A null pointer is parsed as empty text rather than dereferenced.
JsonWrapper::JsonWrapper(const char* text) { parse(text ? std::string(text) : std::string()); }

JsonWrapper::~JsonWrapper() {}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other) {
  // Forwards to the Json::Value overload so the self-assignment check lives in one place.
  return *this = static_cast<const Json::Value&>(other);
}

JsonWrapper& JsonWrapper::operator=(const Json::Value& value) {
  // Addresses are compared through the base type, because the argument may be a plain Json::Value
  // or this object itself.
  if (&value == static_cast<const Json::Value*>(this))
    return *this;
  // Replacing the value is the clearing: Json::Value::clear() refuses scalar values.
  Json::Value::operator=(value);
  return *this;
}

JsonWrapper& JsonWrapper::parse(const std::string& text) {
  // Resetting first means the previous value is discarded even when the parse then fails.
  Json::Value::operator=(Json::Value());
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), this, &errors);
  } catch (const std::exception& e) {
    // The reader throws on some inputs (nesting deeper than its limit).
    ok = false;
    errors = e.what();
  }
  if (ok)
    return *this;
  // Texts of up to 30 characters are quoted whole. A 40-character text shows its first 25
  // characters plus "...", 28 characters in all.
  std::string excerpt = text.size() <= 30 ? text : text.substr(0, 25) + "...";
  T_THROW(T::Exception,
          std::string("failed to parse string \"") + excerpt + "\" as a JSON object: " + errors);
}

std::string JsonWrapper::formatAsString() const { return toStyledString(); }

std::string JsonWrapper::formatAsText() const {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, *this);
}

} // namespace T
