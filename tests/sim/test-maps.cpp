/* KelmMap: typed values, defaults, replacement, merge, removal, order. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelm.h"

namespace {

// Edits, reads, merges and walks maps, and judges most edits by the text form of the whole map, so
// a wrong type, a stray key or a wrong order shows up in one comparison. The table of edits runs
// through a parameterised test that also checks a copy, while getters, string ownership and
// iteration have tests of their own. The last test merges two maps in both directions from several
// threads and counts the keys that remain.
std::string text(KelmMap *map) {
  g_autofree gchar *s = kelm_map_to_string(map);
  return s;
}

/* Each row edits a fresh map and names the map it must end as; the text form
 * shows every key in order with its type (quoted strings, doubles with a
 * point, booleans as words). */
struct EditCase {
  const char *name;
  // A plain function pointer, so both captureless lambdas and the named function below fit in the
  // table.
  void (*edit)(KelmMap *map);
  const char *expected;
};

// Covers the three outcomes of a merge: a changes from the integer 1 to the double 2.5, b is
// untouched because src lacks it, and c is added. The key d, set after the merge, must not appear,
// which shows that the maps share no storage afterwards.
void merged_into(KelmMap *map) {
  kelm_map_set_uint32(map, "a", 1);
  kelm_map_set_string(map, "b", "keep");
  g_autoptr(KelmMap) src = kelm_map_new();
  kelm_map_set_double(src, "a", 2.5);
  kelm_map_set_boolean(src, "c", TRUE);
  kelm_map_merge(map, src);
  kelm_map_set_uint32(src, "d", 9); /* a later change of src stays in src */
}

const EditCase edit_cases[] = {
    {"empty", [](KelmMap *) {}, "{ }"},
    {"each_type",
     [](KelmMap *m) {
       // The largest guint32; printed through a signed type it would come out as -1.
       kelm_map_set_uint32(m, "u", 4294967295u);
       kelm_map_set_boolean(m, "b", 7); /* any true value reads back as TRUE */
       kelm_map_set_string(m, "s", "a \"q\"");
       kelm_map_set_double(m, "d", 30.0);
     },
     "{ b: true, d: 30.0, s: \"a \\\"q\\\"\", u: 4294967295 }"},
    {"replace_same_type",
     [](KelmMap *m) {
       kelm_map_set_uint32(m, "k", 1);
       kelm_map_set_uint32(m, "k", 2);
     },
     "{ k: 2 }"},
    {"replace_other_type",
     [](KelmMap *m) {
       kelm_map_set_uint32(m, "k", 1);
       kelm_map_set_string(m, "k", "x");
     },
     "{ k: \"x\" }"},
    {"remove",
     [](KelmMap *m) {
       kelm_map_set_uint32(m, "a", 1);
       kelm_map_set_uint32(m, "b", 2);
       EXPECT_TRUE(kelm_map_remove(m, "a"));
       // The key is already gone, so the second removal reports FALSE and leaves the map as it is.
       EXPECT_FALSE(kelm_map_remove(m, "a"));
     },
     "{ b: 2 }"},
    {"clear",
     [](KelmMap *m) {
       kelm_map_set_uint32(m, "a", 1);
       kelm_map_clear(m);
       EXPECT_TRUE(kelm_map_empty(m));
     },
     "{ }"},
    {"merge_replaces_and_adds", merged_into, "{ a: 2.5, b: \"keep\", c: true }"},
    {"merge_into_itself",
     [](KelmMap *m) {
       kelm_map_set_uint32(m, "a", 1);
       // Source and destination are the same object. A merge that locked each side in turn could
       // hang here, and one that emptied the target first would lose the key.
       kelm_map_merge(m, m);
     },
     "{ a: 1 }"},
    {"ascending_order",
     [](KelmMap *m) {
       // Order is by character code and not alphabetical: Z comes before a, and a comes before
       // abr.x because it is a prefix of it. The keys are inserted out of order on purpose.
       for (const char *k : {"trim.gdr", "abr.x", "Z", "crop.x", "a"}) kelm_map_set_uint32(m, k, 0);
     },
     "{ Z: 0, a: 0, abr.x: 0, crop.x: 0, trim.gdr: 0 }"},
};

class MapEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(MapEdit, EndsAsExpected) {
  g_autoptr(KelmMap) map = kelm_map_new();
  GetParam().edit(map);
  EXPECT_EQ(text(map), GetParam().expected);
  // The copy must have the same text, so types and order have to survive as well as values.
  g_autoptr(KelmMap) copy = kelm_map_copy(map);
  EXPECT_EQ(text(copy), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Maps, MapEdit, ::testing::ValuesIn(edit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Getters: the value when the key holds that type, else the default. */
TEST(Maps, GettersGiveDefaultsForAbsentOrOtherType) {
  g_autoptr(KelmMap) m = kelm_map_new();
  kelm_map_set_uint32(m, "u", 7);
  kelm_map_set_boolean(m, "b", TRUE);
  kelm_map_set_string(m, "s", "text");
  kelm_map_set_double(m, "d", 12.5);

  struct Row {
    const char *key;
    guint32 u;
    gboolean b;
    double d;
    KelmMapType type;
  };
  // The fallbacks 99, FALSE and -1.0 differ from the stored values, so each cell tells a hit from
  // a miss. Nothing is converted between types: b holds TRUE but reads as 99 through the integer
  // getter, and u holds 7 but reads as FALSE through the boolean one.
  const Row rows[] = {
      {"u", 7, FALSE, -1.0, KELM_MAP_TYPE_UINT32},     {"b", 99, TRUE, -1.0, KELM_MAP_TYPE_BOOLEAN},
      {"s", 99, FALSE, -1.0, KELM_MAP_TYPE_STRING},    {"d", 99, FALSE, 12.5, KELM_MAP_TYPE_DOUBLE},
      {"absent", 99, FALSE, -1.0, KELM_MAP_TYPE_NONE},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(kelm_map_get_uint32(m, r.key, 99), r.u);
    EXPECT_EQ(kelm_map_get_boolean(m, r.key, FALSE), r.b);
    EXPECT_EQ(kelm_map_get_double(m, r.key, -1.0), r.d);
    EXPECT_EQ(kelm_map_get_value_type(m, r.key), r.type);
    EXPECT_EQ(kelm_map_contains(m, r.key), r.type != KELM_MAP_TYPE_NONE);
  }
  EXPECT_EQ(kelm_map_size(m), 4u);
}

TEST(Maps, GetStringOwnedByMapOrDefaultOrError) {
  g_autoptr(KelmMap) m = kelm_map_new();
  kelm_map_set_string(m, "type", "input");
  kelm_map_set_uint32(m, "n", 1);

  const gchar *s = kelm_map_get_string(m, "type", nullptr, nullptr);
  ASSERT_STREQ(s, "input");
  EXPECT_EQ(kelm_map_get_string(m, "type", nullptr, nullptr), s); /* not a copy */
  EXPECT_EQ(kelm_map_get_string(m, "absent", nullptr, nullptr), nullptr);
  EXPECT_STREQ(kelm_map_get_string(m, "absent", "dflt", nullptr), "dflt");

  g_autoptr(GError) error = nullptr;
  // A key of another type is an error and gives NULL even though a default was passed; the default
  // is for absent keys only.
  EXPECT_EQ(kelm_map_get_string(m, "n", "dflt", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELM_ERROR);
  EXPECT_EQ(error->code, KELM_ERROR_INVALID_ARGUMENT);
}

TEST(Maps, ForeachVisitsInAscendingOrderAndMayUseTheMap) {
  g_autoptr(KelmMap) m = kelm_map_new();
  kelm_map_set_double(m, "framerate", 25.0);
  kelm_map_set_uint32(m, "channel", 1);
  kelm_map_set_boolean(m, "monochrome", FALSE);
  // The callback cannot capture, so the list to fill and the map to query both travel through its
  // data pointer.
  struct Seen {
    KelmMap *map;
    std::vector<std::pair<std::string, KelmMapType>> keys;
  } seen{m, {}};
  kelm_map_foreach(
      m,
      [](const gchar *key, KelmMapType type, gpointer data) {
        auto *s = static_cast<Seen *>(data);
        s->keys.emplace_back(key, type);
        EXPECT_TRUE(kelm_map_contains(s->map, key)); /* no self-deadlock */
      },
      &seen);
  const std::vector<std::pair<std::string, KelmMapType>> expected = {
      {"channel", KELM_MAP_TYPE_UINT32},
      {"framerate", KELM_MAP_TYPE_DOUBLE},
      {"monochrome", KELM_MAP_TYPE_BOOLEAN}};
  EXPECT_EQ(seen.keys, expected);
}

/* Two maps merged into each other from two threads while others write: no
 * deadlock, no lost key (the sanitizer build catches races on the storage). */
TEST(Maps, ConcurrentUseIsSafe) {
  g_autoptr(KelmMap) a = kelm_map_new();
  g_autoptr(KelmMap) b = kelm_map_new();
  constexpr int n = 2000;
  std::vector<std::thread> threads;
  // This thread merges b into a while the next merges a into b. If a merge held both locks in
  // argument order, the two could each wait for the other.
  threads.emplace_back([&] {
    for (int i = 0; i < n; ++i) kelm_map_merge(a, b);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < n; ++i) kelm_map_merge(b, a);
  });
  threads.emplace_back([&] {
    // The remainder keeps the keys to a0 through a49, each written 40 times in 2000 rounds, so the
    // writes keep hitting keys that the merges are copying.
    for (int i = 0; i < n; ++i) kelm_map_set_uint32(a, ("a" + std::to_string(i % 50)).c_str(), i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < n; ++i) kelm_map_set_string(b, ("b" + std::to_string(i % 50)).c_str(), "v");
  });
  for (auto &t : threads) t.join();
  // The last merge in the first thread may have run before the final keys of b were written.
  // Merging once more after the joins makes the count certain: 50 a keys and 50 b keys give 100.
  kelm_map_merge(a, b);
  EXPECT_EQ(kelm_map_size(a), 100u);
}

} /* namespace */
