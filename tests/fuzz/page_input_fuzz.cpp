// Fuzz entry for the bounds on what a page or a bus client sends: the first
// byte picks the road, the rest is the input.
//   0: a call's JSON body, against the nesting bound;
//   1: a file's contents (and a bound from the next two bytes), read back
//      through the size-bounded reader;
//   2: the arguments of a dbusmenu call, as the bus would deliver them.
// Built with libFuzzer where clang has it, and replayed over the seed corpus
// by every build.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/bus_limits.h"
#include "platform/framework/invoke.h"
#include "platform/fs.h"
#include "platform/json_text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The deepest nesting of a value, walked without recursion.
size_t depth_of(const nlohmann::json& root) {
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&root, 0}};
  size_t deepest = 0;
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// A body is refused for its depth exactly when it nests deeper than the bound;
// an accepted one is within it and can be copied and written.
void body(std::string_view raw) {
  auto read = platform::read_invoke_body("fuzz", false, std::string(raw));
  bool deep = platform::nests_deeper_than(raw, platform::kMaxBodyDepth);
  nlohmann::json parsed = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  // The reader takes a NUL byte for the end of the text; the count goes on past it.
  bool whole = raw.find('\0') == std::string_view::npos;
  if (!parsed.is_discarded() && !raw.empty() && whole) {
    require(deep == (depth_of(parsed) > platform::kMaxBodyDepth));
  }
  if (deep) require(!read.ok());
  if (read.ok()) {
    const auto& value = std::get<nlohmann::json>(read.value());
    require(depth_of(value) <= platform::kMaxBodyDepth);
    nlohmann::json copy = value;
    require(copy == value);
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// A regular file is read whole when it fits the bound and refused otherwise.
void file(std::string_view input) {
  if (input.size() < 2) return;
  uint64_t bound = static_cast<uint8_t>(input[0]) * 16u + static_cast<uint8_t>(input[1]) % 16u;
  std::string_view contents = input.substr(2);
  // One folder for the run, removed when it ends.
  static const struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("page_input_fuzz." + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  const std::string path = (folder.path / "file").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  auto read = platform::read_regular_file(path, bound);
  require(read.ok() == (contents.size() <= bound));
  if (read.ok()) require(std::string_view(reinterpret_cast<const char*>(read->data()), read->size()) == contents);
  require(!platform::read_regular_file(folder.path, bound).ok());
}

// Whatever the bytes, the check answers; what it lets through is within the bounds.
void bus_call(std::string_view input) {
  if (input.empty()) return;
  struct Method {
    const char* name;
    const char* type;
  } static constexpr kMethods[] = {{"GetLayout", "(iias)"}, {"GetGroupProperties", "(aias)"},
                                   {"GetProperty", "(is)"}, {"Event", "(isvu)"},
                                   {"EventGroup", "(a(isvu))"}, {"AboutToShowGroup", "(ai)"}};
  const Method& method = kMethods[static_cast<uint8_t>(input[0]) % std::size(kMethods)];
  input.remove_prefix(1);
  // The bus hands over messages in normal form: so does this.
  GBytes* bytes = g_bytes_new(input.data(), input.size());
  GVariant* raw = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(method.type), bytes, FALSE));
  GVariant* args = g_variant_get_normal_form(raw);
  auto refusal = platform::refuse_menu_call(method.name, args);
  if (!refusal) {
    require(g_variant_get_size(args) <= platform::kMaxBusCallBytes);
    GVariant* first = g_variant_get_child_value(args, 0);
    if (g_variant_is_container(first) && g_variant_is_of_type(first, G_VARIANT_TYPE_ARRAY)) {
      require(g_variant_n_children(first) <= platform::kMaxBusGroupIds);
    }
    g_variant_unref(first);
  }
  g_variant_unref(args);
  g_variant_unref(raw);
  g_bytes_unref(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: body(input); break;
    case 1: file(input); break;
    default: bus_call(input); break;
  }
  return 0;
}
