// Small helpers of the backend: time texts, calendar months, random identifiers, hashing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vedovozi::backend {

// "2025-03-05T00:00:00Z" for a Unix time in seconds.
std::string isoUtc(std::int64_t unixSeconds);
// "2025-03" (UTC): the key of the usage month.
std::string monthKey(std::int64_t unixSeconds);
// First instant (UTC) of the month after the one holding `unixSeconds`.
std::int64_t nextMonthStart(std::int64_t unixSeconds);
// The same time of day `months` calendar months later; the day is clamped to the month's length.
std::int64_t addMonths(std::int64_t unixSeconds, int months);

std::string randomHex(std::size_t bytes);
// 32 random bytes in URL-safe Base64 without padding: bearer tokens and one-time links.
std::string randomToken();
std::string randomUuid();
std::string sha256Hex(std::string_view text);

std::string trim(std::string_view text);
// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points past
// U+10FFFF.
bool validUtf8(std::string_view text);
std::string toLowerAscii(std::string_view text);
// Characters safe in a file name; everything else becomes "_".
std::string fileSafe(std::string_view text);
std::string htmlEscape(std::string_view text);
// "4.99" from cents.
std::string formatCents(std::int64_t cents);

// True when no array or object in the JSON text nests deeper than `maxDepth`. A cheap scan before
// parsing: deep nesting would exhaust the stack of anything that walks the parsed value.
bool jsonDepthWithin(std::string_view text, int maxDepth);

// The data folder and everything in it belong to the server's user alone: folders 0700, files 0600.
// Creates the folder (and its parents) when missing and tightens it when it exists.
void makePrivateDir(const std::filesystem::path& dir);
// Creates `path` with mode 0600 when missing; tightens an existing file to 0600.
void makePrivateFile(const std::filesystem::path& path);
// Writes a new file created 0600 (fails when it exists).
void writePrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace vedovozi::backend
