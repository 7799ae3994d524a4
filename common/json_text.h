// Just enough JSON for the --json outputs of tarnby and tarnbyctl: string quoting
// and flat objects. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnby {

// A JSON string literal. Valid UTF-8 passes through; control characters,
// quotes and backslashes are escaped; bytes that are not valid UTF-8 are
// taken as Latin-1, so the output is always valid JSON.
std::string JsonQuote(const std::string& text);
std::string JsonArray(const std::vector<std::string>& items);

// Builds {"key": value, ...} in insertion order.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Add(const std::string& key, int value);
  JsonObject& Add(const std::string& key, int64_t value);
  // value must already be JSON.
  JsonObject& AddRaw(const std::string& key, const std::string& value);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace tarnby
