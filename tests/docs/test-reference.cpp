/* The reference written by kelm-reference at build time lists everything
 * the element has: every property (own ones with their details and enum
 * values, inherited ones in their table), every signal, the pad template's
 * caps, the plug-in's version; and every error text it lists is one the
 * element's sources write. */
#include <string>
#include <vector>

#include "test-common.h"

namespace {

// A failed read is recorded as a non-fatal test failure and yields an empty string, so callers
// still have to check for empty text before relying on it.
std::string read_file(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &size, &error))
      << path << ": " << (error ? error->message : "");
  return text ? std::string(text, size) : std::string();
}

/* The reference's text from a heading to the next heading of level 4 or
 * higher. */
std::string section(const std::string &text, const std::string &heading) {
  // The newline makes the heading fill the rest of its line, so a longer heading that merely
  // begins with the same words does not match.
  const auto start = text.find(heading + "\n");
  if (start == std::string::npos) return "";
  // The search starts at the newline that ends the heading, so a heading followed directly by
  // another one is still found. The heading itself is part of the result, which is therefore empty
  // only when the heading is missing.
  const auto end = text.find("\n#", start + heading.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *build_root = g_getenv("KELM_TEST_BUILD_ROOT");
    // Skipping or a fatal assertion here keeps the test body from running, but TearDown still
    // runs. It copes because factory_ starts out null and gst_clear_object accepts that.
    if (!build_root) GTEST_SKIP() << "KELM_TEST_BUILD_ROOT is not set (run through meson test)";
    text_ = read_file(std::string(build_root) + "/docs/kelmsrc.md");
    ASSERT_FALSE(text_.empty());
    factory_ = gst_element_factory_find("kelmsrc");
    ASSERT_NE(factory_, nullptr);
    type_ = gst_element_factory_get_element_type(factory_);
  }
  void TearDown() override { gst_clear_object(&factory_); }

  std::string text_;
  GstElementFactory *factory_ = nullptr;
  GType type_ = 0;
};

TEST_F(Reference, ListsEveryProperty) {
  // The class reference has to outlive the loop: the class owns the GParamSpec objects, while the
  // array from the listing call is freed separately.
  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(type_));
  guint n = 0;
  g_autofree GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_CLASS(klass), &n);
  ASSERT_GT(n, 0u);
  for (guint i = 0; i < n; i++) {
    GParamSpec *pspec = pspecs[i];
    const std::string name = std::string("`") + pspec->name + "`";
    SCOPED_TRACE(pspec->name);
    // An inherited property needs only a table row naming its declaring type, for example "|
    // `name` | `GstObject`", and has no section of its own to check.
    if (pspec->owner_type != type_) {
      EXPECT_NE(text_.find("| " + name + " | `" + g_type_name(pspec->owner_type) + "`"),
                std::string::npos);
      continue;
    }
    const std::string details = section(text_, "#### " + name);
    ASSERT_FALSE(details.empty()) << "no section for the property";
    EXPECT_NE(details.find(g_param_spec_get_blurb(pspec)), std::string::npos);
    EXPECT_NE(details.find(std::string("| type | `") + g_type_name(pspec->value_type) + "`"),
              std::string::npos);
    // For the default and changeable rows only their presence is checked, not the value they give.
    EXPECT_NE(details.find("| default | "), std::string::npos);
    EXPECT_NE(details.find("| changeable | "), std::string::npos);
    // The closing bar is part of the match: with bounds 0 and 10 the text is "| range | 0 to 10
    // |", which a stale "0 to 100" would not satisfy.
    if (G_IS_PARAM_SPEC_UINT(pspec)) {
      auto *u = G_PARAM_SPEC_UINT(pspec);
      EXPECT_NE(details.find("| range | " + std::to_string(u->minimum) + " to " +
                             std::to_string(u->maximum) + " |"),
                std::string::npos);
    }
    // The number and nick must share one row, so a value renumbered without regenerating the
    // reference fails even if its nick is still listed.
    if (G_IS_PARAM_SPEC_ENUM(pspec)) {
      GEnumClass *e = G_PARAM_SPEC_ENUM(pspec)->enum_class;
      for (guint v = 0; v < e->n_values; v++)
        EXPECT_NE(details.find(std::string("| ") + std::to_string(e->values[v].value) + " | `" +
                               e->values[v].value_nick + "` |"),
                  std::string::npos)
            << e->values[v].value_nick;
    }
  }
}

TEST_F(Reference, ListsEverySignalThePadTemplateAndTheVersion) {
  guint n = 0;
  // This lists the signals the type itself declares; inherited ones are not included, so the
  // reference need not describe them.
  g_autofree guint *ids = g_signal_list_ids(type_, &n);
  ASSERT_GT(n, 0u);
  for (guint i = 0; i < n; i++)
    EXPECT_FALSE(section(text_, std::string("#### `") + g_signal_name(ids[i]) + "`").empty())
        << g_signal_name(ids[i]);

  // Only the first template in the factory's list is compared. The list belongs to the factory and
  // is not freed here.
  auto *templ = static_cast<GstStaticPadTemplate *>(
      gst_element_factory_get_static_pad_templates(factory_)->data);
  g_autoptr(GstCaps) caps = gst_static_pad_template_get_caps(templ);
  // Structures are looked up one at a time, so the reference may lay them out separately, but each
  // must appear exactly as GStreamer serialises it.
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    g_autofree gchar *s = gst_structure_to_string(gst_caps_get_structure(caps, i));
    EXPECT_NE(text_.find(s), std::string::npos) << s;
  }

  g_autoptr(GstPlugin) plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory_));
  EXPECT_NE(text_.find(std::string("| version | ") + gst_plugin_get_version(plugin) + " |"),
            std::string::npos);
  EXPECT_FALSE(section(text_, "## Device provider `kelmdeviceprovider`").empty());
}

/* Sources of the element, for the tables the generator keeps itself. */
std::string element_sources() {
  const char *root = g_getenv("KELM_TEST_SOURCE_ROOT");
  // The caller takes an empty result as the sign to skip.
  if (!root) return "";
  std::string sources;
  g_autofree gchar *src = g_build_filename(root, "src", nullptr);
  g_autoptr(GDir) dir = g_dir_open(src, 0, nullptr);
  EXPECT_NE(dir, nullptr);
  // Only .cpp files directly in src are joined, so a text written in a header or a subdirectory
  // would not be found.
  while (const gchar *name = dir ? g_dir_read_name(dir) : nullptr)
    if (g_str_has_suffix(name, ".cpp")) {
      g_autofree gchar *path = g_build_filename(src, name, nullptr);
      sources += read_file(path);
    }
  return sources;
}

/* The first cell of each row of a table, where it is code: `text`. */
std::vector<std::string> first_cells(const std::string &table) {
  std::vector<std::string> cells;
  // The leading newline ties the match to the first column, so code in later cells is ignored, as
  // are header and separator rows without a backtick.
  for (size_t at = table.find("\n| `"); at != std::string::npos; at = table.find("\n| `", at + 1)) {
    // Four characters precede the cell text: newline, bar, space and backtick. A row "| `abc` | x
    // |" thus yields abc.
    const size_t start = at + 4;
    cells.push_back(table.substr(start, table.find('`', start) - start));
  }
  return cells;
}

/* The error and event tables are the generator's own: each text, event name
 * and event field must still be one the element's sources write. */
TEST_F(Reference, ErrorTextsAndEventsAreTheElementsOwn) {
  const std::string sources = element_sources();
  if (sources.empty()) GTEST_SKIP() << "KELM_TEST_SOURCE_ROOT is not set (run through meson test)";

  const std::vector<std::string> messages = first_cells(section(text_, "### Error messages"));
  EXPECT_FALSE(messages.empty());
  // No closing quote is searched for, so the literal in the source may go on after the listed
  // text. Event and field names below must match a whole literal.
  for (const std::string &message : messages)
    EXPECT_NE(sources.find("\"" + message), std::string::npos)
        << "no source writes the error text \"" << message << "\"";

  const std::string events = text_.substr(text_.find("### Events"));
  guint n_events = 0;
  // The loop stops at the next level 3 heading; "\n### " cannot match a level 4 heading because of
  // its space. If Events is the last section, find returns npos, the largest size_t, and all
  // remaining headings are visited.
  for (size_t at = events.find("\n#### `");
       at != std::string::npos && at < events.find("\n### ", 1);
       at = events.find("\n#### `", at + 1)) {
    const size_t start = at + 7;
    const std::string name = events.substr(start, events.find('`', start) - start);
    n_events++;
    EXPECT_NE(sources.find("\"" + name + "\""), std::string::npos) << "event " << name;
    for (const std::string &field : first_cells(section(events, "#### `" + name + "`")))
      EXPECT_NE(sources.find("\"" + field + "\""), std::string::npos)
          << "field " << field << " of " << name;
  }
  // Without this, a changed heading format would let the loop match nothing and the test pass.
  EXPECT_GT(n_events, 0u);
}

} /* namespace */
