// T::JsonWrapper: a jsoncpp value with parsing that throws T::Exception and two text renderings.
#pragma once

// Through the jsoncpp folder, so the header builds without its include path.
#include <jsoncpp/json/json.h>
#include <string>

namespace T {

class JsonWrapper : public Json::Value {
public:
  JsonWrapper();
  JsonWrapper(const Json::Value& value);
  // Parse the text; throws T::Exception when it is not a JSON document.
  explicit JsonWrapper(const std::string& text);
  explicit JsonWrapper(const char* text);
  JsonWrapper(const JsonWrapper&) = default;
  JsonWrapper(JsonWrapper&&) = default;
  JsonWrapper& operator=(const JsonWrapper& other);
  JsonWrapper& operator=(JsonWrapper&&) = default;
  virtual ~JsonWrapper();

  // Replaces the value by the document in text; throws T::Exception on malformed input.
  JsonWrapper& parse(const std::string& text);
  JsonWrapper& operator=(const Json::Value& value);

  // Styled (indented) text.
  std::string formatAsString() const;
  // Text of a StreamWriterBuilder at its default settings.
  std::string formatAsText() const;
};

} // namespace T
