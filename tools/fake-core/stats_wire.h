// Protobuf wire form of the core's statistics messages, by hand:
//   QueryStatsRequest  { string pattern = 1; bool reset = 2; }
//   QueryStatsResponse { repeated Stat stat = 1; }   Stat { string name = 1; int64 value = 2; }
// Shared by the fake core and the rig tests; header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vedovozi::statswire {

// encodeRequest leaves out fields that hold these defaults, so an empty message stands for an
// empty pattern with reset off.
struct Request {
  std::string pattern;
  bool reset = false;
};

using Counters = std::vector<std::pair<std::string, int64_t>>;

// Writes seven bits per byte, lowest group first, with the high bit set on all bytes but the last.
// 300 becomes 0xAC 0x02: 0x2C with the high bit added, then 300 >> 7 = 2. Zero still takes one
// byte.
inline void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves pos past the bytes it reads. Returns false when the input ends before a byte with a clear
// high bit.
inline bool getVarint(std::string_view in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; pos < in.size(); shift += 7) {
    auto b = static_cast<uint8_t>(in[pos++]);
    // A shift of 64 or more would be undefined, so bytes after the tenth are consumed but add
    // nothing to v.
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

inline void putBytesField(std::string& out, int field, std::string_view bytes) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  putVarint(out, bytes.size());
  out.append(bytes);
}

inline std::string encodeRequest(const Request& r) {
  std::string out;
  if (!r.pattern.empty()) putBytesField(out, 1, r.pattern);
  // 0x10 is (2 << 3) | 0, field 2 as a varint, and 0x01 is true.
  if (r.reset) out.append("\x10\x01", 2);
  return out;
}

// Proto3 form: a zero value is left out, as a real core's encoder does.
inline std::string encodeResponse(const Counters& counters) {
  std::string out;
  for (const auto& [name, value] : counters) {
    // Each Stat gets its own buffer because its length has to be written before its bytes.
    std::string stat;
    putBytesField(stat, 1, name);
    if (value != 0) {
      stat.push_back(0x10);
      // A negative value is written as 64-bit two's complement in ten bytes; decodeResponse casts
      // it back.
      putVarint(stat, static_cast<uint64_t>(value));
    }
    putBytesField(out, 1, stat);
  }
  return out;
}

namespace detail {
// Skips one field of the given wire type; false when malformed.
inline bool skipField(std::string_view in, size_t& pos, uint64_t wireType) {
  uint64_t v = 0;
  switch (wireType) {
    case 0:
      return getVarint(in, pos, v);
    case 1:
      if (in.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 2:
      // Comparing v with the bytes left, instead of adding it to pos, keeps a huge length from
      // wrapping around.
      if (!getVarint(in, pos, v) || v > in.size() - pos) return false;
      pos += v;
      return true;
    case 5:
      if (in.size() - pos < 4) return false;
      pos += 4;
      return true;
    default:
      return false;
  }
}
}  // namespace detail

inline std::optional<Request> decodeRequest(std::string_view in) {
  Request r;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t tag = 0, v = 0;
    if (!getVarint(in, pos, tag)) return std::nullopt;
    // The whole tag is compared, so field 1 sent with another wire type is skipped like an unknown
    // field.
    if (tag == ((1 << 3) | 2)) {
      if (!getVarint(in, pos, v) || v > in.size() - pos) return std::nullopt;
      r.pattern.assign(in.substr(pos, v));
      pos += v;
    } else if (tag == ((2 << 3) | 0)) {
      if (!getVarint(in, pos, v)) return std::nullopt;
      r.reset = v != 0;
    } else if (!detail::skipField(in, pos, tag & 7)) {
      return std::nullopt;
    }
  }
  return r;
}

// Keeps entries in wire order, duplicates included; one malformed Stat discards the whole result.
inline std::optional<Counters> decodeResponse(std::string_view in) {
  Counters out;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t tag = 0, len = 0;
    if (!getVarint(in, pos, tag)) return std::nullopt;
    if (tag != ((1 << 3) | 2)) {
      if (!detail::skipField(in, pos, tag & 7)) return std::nullopt;
      continue;
    }
    if (!getVarint(in, pos, len) || len > in.size() - pos) return std::nullopt;
    std::string_view stat = in.substr(pos, len);
    pos += len;
    std::string name;
    int64_t value = 0;
    // The inner loop has its own position within stat, so a bad nested length cannot reach into
    // the next entry.
    size_t p = 0;
    while (p < stat.size()) {
      uint64_t t = 0, v = 0;
      if (!getVarint(stat, p, t)) return std::nullopt;
      if (t == ((1 << 3) | 2)) {
        if (!getVarint(stat, p, v) || v > stat.size() - p) return std::nullopt;
        name.assign(stat.substr(p, v));
        p += v;
      } else if (t == ((2 << 3) | 0)) {
        if (!getVarint(stat, p, v)) return std::nullopt;
        value = static_cast<int64_t>(v);
      } else if (!detail::skipField(stat, p, t & 7)) {
        return std::nullopt;
      }
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

}  // namespace vedovozi::statswire
