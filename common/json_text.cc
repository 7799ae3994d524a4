/*
 * Builds JSON text by concatenating strings: JsonQuote escapes one string, JsonArray quotes and
 * joins its items, and JsonObject collects quoted keys with already rendered values in body_ until
 * Text wraps them in braces.
 */
#include "common/json_text.h"

#include "common/error.h"
#include "common/utf8.h"

namespace tarnby {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(text, i);
      if (length > 0) {
        out.append(text, i, length);
        i += length;
      } else {
        out += Format("\\u%04x", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += Format("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonQuote(items[i]);
  }
  return out + "]";
}

JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& value) {
  // The separator goes in only before the second and later pairs, so an empty object stays {}; a
  // repeated key is added again, not merged.
  if (!body_.empty()) body_ += ", ";
  body_ += JsonQuote(key) + ": " + value;
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  return AddRaw(key, JsonQuote(value));
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  return AddRaw(key, value ? "true" : "false");
}

JsonObject& JsonObject::Add(const std::string& key, int value) {
  return AddRaw(key, std::to_string(value));
}

JsonObject& JsonObject::Add(const std::string& key, int64_t value) {
  return AddRaw(key, std::to_string(value));
}

}  // namespace tarnby
