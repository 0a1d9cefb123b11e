// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>

namespace vedovozi::fuzz {

// The texts the JSON targets parse. The three bytes "\0R" k c stand for the byte c written k * 256
// times (k = 0 means once). JSON text never holds a raw NUL, so nothing is lost, and a mutation of a
// few bytes reaches a document nested 60,000 levels deep, far past any length the fuzzer would try
// by itself. (Random bytes seldom spell the marker, so most inputs stay as short as they are.)
inline std::string expandRuns(std::string_view in, std::size_t cap = std::size_t{4} << 20) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size() && out.size() < cap; ++i) {
    if (in[i] != '\0' || i + 3 >= in.size() || in[i + 1] != 'R') {
      out.push_back(in[i]);
      continue;
    }
    const auto k = static_cast<unsigned char>(in[i + 2]);
    const std::size_t n = k == 0 ? 1 : std::size_t{k} * 256;
    out.append(std::min(n, cap - out.size()), in[i + 3]);
    i += 3;
  }
  return out;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped), counted without
// recursion. The targets compare and print documents only when this is small: nlohmann's equality
// and serialisation recurse, and a harness that overflows its own stack finds nothing.
inline std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
inline constexpr std::size_t kComparableDepth = 200;

// Reads a fuzz input front to back.
struct Input {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data), size}; }
};

// A property the code under test broke: reported like a crash, with the reason.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace vedovozi::fuzz
