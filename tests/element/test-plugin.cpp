/* What GStreamer sees of the plug-in: its descriptor and single element,
 * the factory's metadata and pad template, the signals and the tags; and
 * gst-inspect-1.0 loading the built plug-in from the plug-in path. */
#include <glib/gstdio.h>
#include <string.h>

#include "element-test.h"

// C linkage is needed for this declaration to link to the unmangled symbol that the plug-in
// definition macro emits; calling it reads the descriptor directly, without going through the
// registry.
extern "C" const GstPluginDesc *gst_plugin_kelm_get_desc(void);

namespace {

TEST(Plugin, DescriptorAndSingleElement) {
  const GstPluginDesc *desc = gst_plugin_kelm_get_desc();
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->major_version, 1);
  // The macro takes its value from the headers this test is compiled with, so the plug-in and the
  // tests have to be built against the same GStreamer minor version.
  EXPECT_EQ(desc->minor_version, GST_VERSION_MINOR);
  EXPECT_STREQ(desc->name, "kelm");
  EXPECT_STREQ(desc->description, "KELM source element");
  /* The version is the project's (tests/devices checks it). */
  EXPECT_STREQ(desc->license, "Proprietary");
  EXPECT_STREQ(desc->source, "gst-plugins-kelm");
  EXPECT_STREQ(desc->package, "PELLMAR");
  // Only a non-empty origin is required; the null check comes first so that a missing one fails
  // the expectation instead of being dereferenced.
  EXPECT_TRUE(desc->origin && *desc->origin);
  EXPECT_EQ(desc->release_datetime, nullptr);

  /* Registered statically by the test's main(). */
  g_autoptr(GstPlugin) plugin = gst_registry_find_plugin(gst_registry_get(), "kelm");
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
  EXPECT_STREQ(gst_plugin_get_package(plugin), "PELLMAR");

  /* One element factory; the device provider is checked by tests/devices. */
  GList *features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "kelm");
  // Element factories are counted one by one because the length of the list would include the
  // plug-in's other kinds of feature, such as the device provider.
  guint element_factories = 0;
  for (GList *l = features; l; l = l->next) {
    GstPluginFeature *feature = GST_PLUGIN_FEATURE(l->data);
    if (!GST_IS_ELEMENT_FACTORY(feature)) continue;
    element_factories++;
    EXPECT_STREQ(gst_plugin_feature_get_name(feature), "kelmsrc");
    // Rank none keeps the element out of autoplugging, so pipelines get it only by name. The cast
    // matches the getter's unsigned return type.
    EXPECT_EQ(gst_plugin_feature_get_rank(feature), guint(GST_RANK_NONE));
  }
  EXPECT_EQ(element_factories, 1u);
  // Frees the list and drops the reference it holds on each feature, so the feature pointers from
  // the loop must not be used after this.
  gst_plugin_feature_list_free(features);
}

TEST(Plugin, FactoryMetadata) {
  g_autoptr(GstElementFactory) factory = gst_element_factory_find("kelmsrc");
  ASSERT_NE(factory, nullptr);
  // An unregistered type name gives 0, which could equal a factory type of 0. The parent check
  // after it catches that case, since the parent of 0 is not the GstBaseSrc type.
  EXPECT_EQ(gst_element_factory_get_element_type(factory), g_type_from_name("GstKELMSrc"));
  EXPECT_EQ(g_type_parent(g_type_from_name("GstKELMSrc")), GST_TYPE_BASE_SRC);
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME),
               "KELM Source");
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
               "Source/KELM");
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION),
               "Obtains video streams from KELM");
  // The string stays owned by the factory. It is asserted before the search because strchr must
  // not get a null pointer, and only the '@' is looked for, so the contact itself can change
  // without breaking the test.
  const gchar *author = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_AUTHOR);
  ASSERT_NE(author, nullptr);
  EXPECT_NE(strchr(author, '@'), nullptr) << "author names a contact address: " << author;
}

/* The six structures of the source pad template, in order, written out
 * field by field. */
struct TemplateStructure {
  const char *name;
  // Parsed into a GstStructure and compared field by field, so the order of fields inside the
  // string does not matter, while a missing, extra or differently typed field fails.
  const char *structure;
};

// Row i is compared with structure i of the template, so the order of the rows counts: swapping
// NV12 and GRAY8 here would fail both rows. A format added to the element needs a row at the same
// position.
constexpr TemplateStructure template_structures[] = {
    {"JPEG",
     "image/jpeg, width=(int)[1,2147483647], height=(int)[1,2147483647], "
     "framerate=(fraction)[0/1,2147483647/1]"},
    {"H.264",
     "video/x-h264, alignment=(string)au, width=(int)[1,2147483647], "
     "height=(int)[1,2147483647], framerate=(fraction)[0/1,2147483647/1], "
     "stream-format=(string){avc,byte-stream}"},
    {"H.265",
     "video/x-h265, alignment=(string)au, width=(int)[1,2147483647], "
     "height=(int)[1,2147483647], framerate=(fraction)[0/1,2147483647/1], "
     "stream-format=(string){hvc1,byte-stream}"},
    {"AV1",
     "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu, "
     "width=(int)[1,2147483647], height=(int)[1,2147483647], "
     "framerate=(fraction)[0/1,2147483647/1]"},
    {"NV12",
     "video/x-raw, format=(string)NV12, width=(int)[1,2147483647], "
     "height=(int)[1,2147483647], framerate=(fraction)[0/1,2147483647/1]"},
    {"GRAY8",
     "video/x-raw, format=(string)GRAY8, width=(int)[1,2147483647], "
     "height=(int)[1,2147483647], framerate=(fraction)[0/1,2147483647/1]"},
};

TEST(Plugin, SourcePadTemplate) {
  g_autoptr(GstElementFactory) factory = gst_element_factory_find("kelmsrc");
  ASSERT_NE(factory, nullptr);
  ASSERT_EQ(gst_element_factory_get_num_pad_templates(factory), 1u);
  // The list and its data belong to the factory and are not freed here. Taking the first node
  // without a null check relies on the assertion above that there is exactly one template.
  auto *tmpl = static_cast<GstStaticPadTemplate *>(
      gst_element_factory_get_static_pad_templates(factory)->data);
  EXPECT_STREQ(tmpl->name_template, "src");
  EXPECT_EQ(tmpl->direction, GST_PAD_SRC);
  EXPECT_EQ(tmpl->presence, GST_PAD_ALWAYS);

  g_autoptr(GstCaps) caps = gst_static_caps_get(&tmpl->static_caps);
  // Fatal on purpose: the loop indexes the caps by the table's length, so with fewer structures it
  // would ask for one that does not exist.
  ASSERT_EQ(gst_caps_get_size(caps), G_N_ELEMENTS(template_structures));
  for (guint i = 0; i < G_N_ELEMENTS(template_structures); ++i) {
    SCOPED_TRACE(template_structures[i].name);
    GstStructure *expected = gst_structure_from_string(template_structures[i].structure, nullptr);
    ASSERT_NE(expected, nullptr);
    // Borrowed from the caps, unlike the parsed structure, which this loop owns and frees at the
    // end of each round.
    GstStructure *actual = gst_caps_get_structure(caps, i);
    g_autofree gchar *text = gst_structure_to_string(actual);
    EXPECT_TRUE(gst_structure_is_equal(actual, expected)) << text;
    gst_structure_free(expected);
  }

  /* An instance has the one always-present pad. */
  GstElement *element = gst_element_factory_make("kelmsrc", nullptr);
  ASSERT_NE(element, nullptr);
  // Read straight after creation, with no state change, so the pad has to come from instance
  // set-up and not from starting the element.
  EXPECT_EQ(element->numpads, 1);
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "src");
  EXPECT_NE(pad, nullptr);
  gst_object_unref(element);
}

struct SignalCase {
  const char *name;
  GSignalFlags flags;
  // Argument types in order, without the emitting instance, which GSignalQuery does not list
  // either.
  std::vector<GType> params;
};

TEST(Plugin, Signals) {
  // Looking up by name does not register the type, so this depends on the plug-in having been
  // registered before the test runs.
  const GType type = g_type_from_name("GstKELMSrc");
  ASSERT_NE(type, G_TYPE_INVALID);
  const SignalCase cases[] = {
      {"stream-id", G_SIGNAL_RUN_LAST, {G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT}},
      {"keyframe", GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), {}},
  };
  for (const SignalCase &c : cases) {
    SCOPED_TRACE(c.name);
    GSignalQuery query;
    g_signal_query(g_signal_lookup(c.name, type), &query);
    // An unknown signal name looks up as 0 and the query then reports id 0. The other fields mean
    // nothing in that case, so the test stops before reading them.
    ASSERT_NE(query.signal_id, 0u);
    // Apart from the masked bit the flags must match exactly; an added G_SIGNAL_DETAILED, for
    // instance, would fail.
    EXPECT_EQ(query.signal_flags & ~G_SIGNAL_ACCUMULATOR_FIRST_RUN, c.flags);
    EXPECT_EQ(query.return_type, G_TYPE_NONE);
    // Must hold before the loop, which uses the queried count to index the expected vector.
    ASSERT_EQ(query.n_params, c.params.size());
    for (guint i = 0; i < query.n_params; ++i) EXPECT_EQ(query.param_types[i], c.params[i]);
  }
}

/* "keyframe" on an element that never had a stream: nothing reaches the
 * library, nothing is posted. */
TEST_F(ElementTest, KeyframeSignalWithoutStream) {
  GstElement *element = gst_element_factory_make("kelmsrc", nullptr);
  ASSERT_NE(element, nullptr);
  // Set up before the signal is emitted, so that an error posted by the handler would be seen.
  ErrorWatch watch(element);
  // Emission runs the handlers in this thread before it returns, so the call count can be checked
  // at once without waiting.
  g_signal_emit_by_name(element, "keyframe");
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), 0u);
  EXPECT_TRUE(watch.errors().empty());
  gst_object_unref(element);
}

struct TagCase {
  const char *name;
  GType type;
  const char *nick;
  const char *description;
};

// Tag registrations are process-wide and outlast the element, so an earlier test may have caused
// them already; creating an element here lets this test also pass when it is run alone.
TEST(Plugin, Tags) {
  /* The class registers them. */
  g_autoptr(GstElement) element = gst_element_factory_make("kelmsrc", nullptr);
  const TagCase cases[] = {
      {"rotation", G_TYPE_UINT, "Rotation", "Rotation of the video stream"},
      {"mirror", G_TYPE_BOOLEAN, "Mirror", "If the video stream is horizontally flipped or not"},
      {"sensor-transform", G_TYPE_STRING, "X-Sensor-Transform", "Transform matrix of sensor"},
      {"transform", G_TYPE_STRING, "Transform", "Transform matrix of stream"},
      {"stream-id", G_TYPE_UINT, "Stream ID", "The ID used to identify the stream in kelm"},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the test for an unknown tag, because the getters below require a registered one.
    ASSERT_TRUE(gst_tag_exists(c.name));
    EXPECT_EQ(gst_tag_get_type(c.name), c.type);
    EXPECT_STREQ(gst_tag_get_nick(c.name), c.nick);
    EXPECT_STREQ(gst_tag_get_description(c.name), c.description);
    EXPECT_EQ(gst_tag_get_flag(c.name), GST_TAG_FLAG_META);
    /* No merge function: a tag list holds a single value. */
    EXPECT_TRUE(gst_tag_is_fixed(c.name));
  }
}

/* The real tool, against the plug-in module built next to the tests. */
TEST(Plugin, GstInspectLoadsTheModule) {
#ifdef KELM_TEST_ASAN
  GTEST_SKIP() << "gst-inspect-1.0 is not instrumented and cannot load an ASan plug-in";
#endif
  // The tool runs as a separate process and does not share the static registration made in main(),
  // so it can find the element only through a plug-in path.
  const gchar *plugin_path = g_getenv("GST_PLUGIN_PATH");
  if (!plugin_path) GTEST_SKIP() << "GST_PLUGIN_PATH is not set (run through meson test)";

  g_autofree gchar *dir = g_dir_make_tmp("kelm-inspect-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  // A registry file in a fresh directory makes the tool scan the plug-ins instead of trusting a
  // cached result, and leaves the user's own registry cache untouched.
  g_autofree gchar *registry = g_build_filename(dir, "registry.bin", nullptr);
  // A copy of the environment, so the changes reach only the child. Each g_environ_setenv call
  // consumes the array and may return a different one, which is why the result is assigned back.
  gchar **env = g_get_environ();
  env = g_environ_setenv(env, "GST_REGISTRY", registry, TRUE);
  // Makes the tool scan plug-ins in its own process instead of starting a helper for it.
  env = g_environ_setenv(env, "GST_REGISTRY_FORK", "no", TRUE);
  const gchar *argv[] = {"gst-inspect-1.0", "kelmsrc", nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  const gboolean spawned =
      g_spawn_sync(nullptr, const_cast<gchar **>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                   &out, &err, &status, &error);
  // Clean-up comes before the assertions, since a failing one returns from the test at once. The
  // registry file is removed first because only an empty directory can be deleted.
  g_strfreev(env);
  g_unlink(registry);
  g_rmdir(dir);
  // This only says that the process could be started; the error is set just when it could not, so
  // the message is read only then.
  ASSERT_TRUE(spawned) << error->message;
  // A started tool can still fail, for example when it does not find the element, so its exit
  // status is checked separately and its stderr is shown.
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;

  const std::string text = out;
  // Searched for as plain substrings, so the column padding has to match the tool's output
  // exactly, while the order of the entries is free.
  const char *expected[] = {
      "Long-name                KELM Source",
      "Klass                    Source/KELM",
      "Rank                     none (0)",
      "Name                     kelm",
      "Binary package           PELLMAR",
      "Source module            gst-plugins-kelm",
      "GstKELMSrc",
      "SRC template: 'src'",
      "\"stream-id\"",
      "\"keyframe\"",
      "validated-resolution",
      "networkloadbalancing",
  };
  // Non-fatal, so one run reports every missing entry.
  for (const char *line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  /* The module was loaded from the build tree. */
  EXPECT_NE(text.find("libgstkelm.so"), std::string::npos);
}

} /* namespace */
