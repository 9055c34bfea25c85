// What one call to the tray's menu may carry over the bus: calls within the
// bounds pass, and each bound refuses one step beyond it with a short text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/framework/bus_limits.h"

using namespace platform;

namespace {

// Builds an int32 array of count entries, all 7; only the count matters to the bounds. The data is
// copied into the variant, so the local vector may go away afterwards.
GVariant* ids(size_t count) {
  std::vector<gint32> list(count, 7);
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, list.data(), list.size(), sizeof(gint32));
}

// Builds a string array of count names, each length bytes long. The pointers stay valid because
// texts lives until the variant, which copies them, is built.
GVariant* names(size_t count, size_t length) {
  std::vector<std::string> texts(count, std::string(length, 'n'));
  std::vector<const char*> pointers;
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return g_variant_new_strv(pointers.data(), static_cast<gssize>(pointers.size()));
}

// Builds count tuples of an int, a name, a variant and an unsigned value, all with the same name
// of name_length bytes; only the count and the name length matter.
GVariant* events(size_t count, size_t name_length) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(isvu)"));
  std::string name(name_length, 'e');
  for (size_t i = 0; i < count; ++i) {
    g_variant_builder_add(&builder, "(isvu)", 1, name.c_str(), g_variant_new_int32(0), 0u);
  }
  return g_variant_builder_end(&builder);
}

// Each bound gets a row at its limit, which must be served, and a row one step past it, which must
// be refused with that bound's text.
TEST(BusLimits, EachBoundRefusesOneStepBeyondIt) {
  EXPECT_EQ(kMaxBusGroupIds, 256u);
  EXPECT_EQ(kMaxBusNames, 64u);
  EXPECT_EQ(kMaxBusNameBytes, 64u);
  EXPECT_EQ(kMaxBusCallBytes, 64u * 1024);
  const std::string many_ids = "too many ids in one call (at most 256)";
  const std::string many_events = "too many events in one call (at most 256)";
  const std::string many_names = "too many property names in one call (at most 64)";
  const std::string long_name = "a name longer than 64 bytes";
  const std::string large = "a call larger than 65536 bytes";
  // 64 bytes is exactly the name limit; 65 is one over it.
  std::string name64(64, 'p'), name65(65, 'p');
  // Rows that break several bounds show which refusal is reported. 100000 events exceed both the
  // count and the size bound, and a name of 10 MiB exceeds both the name length and the size
  // bound, yet each expects the size text.
  struct Case {
    const char* method;
    GVariant* args;
    std::string refusal;  // empty: served
  } cases[] = {
      {"EventGroup", g_variant_new("(@a(isvu))", events(256, 7)), ""},
      {"EventGroup", g_variant_new("(@a(isvu))", events(257, 7)), many_events},
      {"EventGroup", g_variant_new("(@a(isvu))", events(100000, 7)), large},
      {"EventGroup", g_variant_new("(@a(isvu))", events(2, 65)), long_name},
      {"AboutToShowGroup", g_variant_new("(@ai)", ids(256)), ""},
      {"AboutToShowGroup", g_variant_new("(@ai)", ids(257)), many_ids},
      {"GetGroupProperties", g_variant_new("(@ai@as)", ids(257), names(1, 5)), many_ids},
      {"GetGroupProperties", g_variant_new("(@ai@as)", ids(3), names(64, 64)), ""},
      {"GetGroupProperties", g_variant_new("(@ai@as)", ids(3), names(65, 5)), many_names},
      {"GetGroupProperties", g_variant_new("(@ai@as)", ids(3), names(1, 65)), long_name},
      {"GetLayout", g_variant_new("(ii@as)", 0, -1, names(64, 64)), ""},
      {"GetLayout", g_variant_new("(ii@as)", 0, -1, names(2, 65)), long_name},
      {"GetProperty", g_variant_new("(is)", 1, name64.c_str()), ""},
      {"GetProperty", g_variant_new("(is)", 1, name65.c_str()), long_name},
      {"GetProperty", g_variant_new("(is)", 1, std::string(10 << 20, 'p').c_str()), large},
      {"Event", g_variant_new("(isvu)", 1, name64.c_str(), g_variant_new_int32(0), 0u), ""},
      {"Event", g_variant_new("(isvu)", 1, name65.c_str(), g_variant_new_int32(0), 0u), long_name},
      {"AboutToShow", g_variant_new("(i)", 1), ""},
  };
  for (auto& c : cases) {
    // g_variant_new returns a floating reference; sinking it gives the test a real reference,
    // which is released after the check.
    g_variant_ref_sink(c.args);
    auto refusal = refuse_menu_call(c.method, c.args);
    // A served call maps to the empty string, matching the empty refusal in its row; the message
    // shows the serialised size.
    EXPECT_EQ(refusal.value_or(""), c.refusal) << c.method << " " << g_variant_get_size(c.args) << " bytes";
    g_variant_unref(c.args);
  }
}

}  // namespace
