/*
 * Parses version strings and keeps the table of embedded pages. The table holds spans over
 * compressed bytes it does not own, so those bytes must outlive it. Each read decompresses one
 * entry into a new vector through a fixed buffer.
 */
#include "platform/framework/context.h"

#include <brotli/decode.h>

#include <charconv>

namespace platform {
namespace {

// Takes digits only. Empty text, a leading zero such as "07", a sign, any other character or a
// value past 64 bits is refused, while "0" alone passes.
Result<uint64_t> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return make_error("invalid version number");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return make_error("invalid version number");
  return value;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // Build metadata is cut at the first '+', then the pre-release at the first '-' left, so
  // "1.2.3-rc.1+b-7" gives build "b-7", pre "rc.1" and core "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return make_error("empty build metadata");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (version.pre.empty()) return make_error("empty pre-release");
    text = text.substr(0, dash);
  }
  uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return make_error("version must have three parts");
    auto number = parse_number(text.substr(0, dot));
    if (!number) return make_error(number.error());
    *fields[i] = number.value();
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

void AssetTable::add(std::string key, std::span<const uint8_t> compressed) {
  // A duplicate key replaces the earlier entry.
  entries_[std::move(key)] = compressed;
}

bool AssetTable::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, bytes] : entries_) out.push_back(key);
  return out;
}

Result<std::vector<uint8_t>> AssetTable::read(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return make_error("asset not found: " + std::string(key));
  std::span<const uint8_t> input = found->second;
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::vector<uint8_t> output;
  size_t available_in = input.size();
  const uint8_t* next_in = input.data();
  BrotliDecoderResult status = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Truncated input ends the loop still needing more input and is reported below as corrupt, like
  // any decoder error.
  while (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    status = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    output.insert(output.end(), buffer, next_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  if (status != BROTLI_DECODER_RESULT_SUCCESS) return make_error("corrupt asset: " + std::string(key));
  return output;
}

}  // namespace platform
