/* kelm-reference: writes the Markdown reference of the plug-in from the
 * built module itself.
 *
 *   kelm-reference PLUGIN.so OUTPUT.md
 *
 * Everything GStreamer can tell about the plug-in comes from the loaded
 * module: the descriptor, the element's metadata, pad template, properties
 * (type, range, default, flags, blurb, enum values), signals, the device
 * provider, and the types, nicks and descriptions of the tags.  What the
 * type system cannot tell (the custom events and their fields, the error
 * messages, which tags are pushed, what signal arguments mean) comes from
 * the small tables below.
 */
#include <gst/gst.h>
#include <stdio.h>

#include <string>

namespace {

/* ---- What GStreamer cannot tell --------------------------------------------- */

struct Field {
  // Matched by hand against what the element's event handler reads; nothing here is checked
  // against the loaded module, so a renamed field has to be changed in this table too.
  const char *name;
  const char *type;
  const char *meaning;
};

// One custom event. events_section() prints the field table only when n_fields is not zero, so an
// event without fields carries nullptr and 0.
struct EventDesc {
  const char *name;
  const char *meaning;
  const Field *fields;
  size_t n_fields;
};

/* Each field takes the values of the property it names. */
constexpr Field update_fields[] = {
    {"videomaxbitrate", "int", "maximum bit rate in kbit/s, as \"bitrate-max\""},
    {"compression", "int", "as \"compression\""},
    {"videokeyframeinterval", "int",
     "key-frame interval in frames, as \"keyframe-interval\"; H.264, H.265 and AV1 only"},
    {"t-gdr", "int", "as \"t-gdr\""},
    {"t-gop-mode", "int", "as \"t-gop-mode\""},
    {"frame-skip-mode", "int", "as \"frame-skip-mode\""},
    {"t-strength", "int", "as \"t-strength\""},
};

// The meanings start in lower case and have no full stop, because events_section() raises the
// first letter and adds the stop. They must not be empty, since their first character is read and
// skipped.
constexpr EventDesc events[] = {
    {"GstForceKeyUnit",
     "asks the encoder for a key frame (H.264, H.265, AV1); GStreamer's own upstream "
     "force-key-unit event",
     nullptr, 0},
    {"RenewStream", "asks the encoder for a key frame, as \"GstForceKeyUnit\"", nullptr, 0},
    {"UpdateStreamSettings",
     "changes the running stream's encoder settings, all fields or none; needs "
     "\"is-shared-stream\"=false. Applied values become the properties' values",
     update_fields, G_N_ELEMENTS(update_fields)},
};

// Joined to the module's signals by name in signals_section(). An entry whose name matches no
// signal is never printed, and a signal without an entry gets only its signature.
struct SignalArgs {
  const char *name;
  const char *meaning;
};

// Written like the event meanings: lower-case start, no final stop, not empty.
constexpr SignalArgs signal_args[] = {
    {"stream-id",
     "emitted on the streaming thread just before the stream starts; arguments: "
     "the stream's id in the library, the width, the height"},
    {"keyframe",
     "action signal: asks the encoder for a key frame (H.264, H.265, AV1); "
     "does nothing before a stream runs"},
};

/* Tags of the tag event pushed once per start. */
constexpr const char *stream_tags[] = {
    GST_TAG_MAXIMUM_BITRATE, "rotation", "mirror", "sensor-transform", "transform", "stream-id",
};

// One row of the error table. text and tail may each be "", but not nullptr: errors_section()
// dereferences both to see whether they are empty.
struct ErrorDesc {
  const char *text;  /* the message's text as the element writes it */
  const char *tail;  /* what follows it, or "" */
  const char *error; /* GError domain and code */
  // A string and not a number, because a row may say "none" or "library code" as well as "0".
  const char *kelm_error_code;
};

// errors_section() writes the tail, error and code columns without cell(), so these strings must
// hold no bar or line break, which would split the table row.
constexpr ErrorDesc errors[] = {
    {"could not get kelm channel: ", "the library's message", "RESOURCE / READ", "library code"},
    {"could not get kelm channel settings: ", "the library's message", "RESOURCE / READ",
     "library code"},
    {"could not get format", "", "STREAM / FAILED", "none"},
    {"could not set up rate control: ", "why", "STREAM / FAILED", "none"},
    {"could not set up resolution: ", "the library's message", "STREAM / FAILED", "none"},
    {"error get stream profile from kelm channel: ", "the library's message", "RESOURCE / READ",
     "0"},
    {"", "the library's message when creating, starting or querying the stream", "STREAM / FORMAT",
     "library code"},
    {"failed to get fd for stream: ", "the library's message", "RESOURCE / OPEN_READ",
     "library code"},
    {"could not update settings, reason: ", "the library's message", "RESOURCE / SETTINGS",
     "library code"},
    {"fps setting of a wrong type", "", "CORE / FAILED", "0"},
    {"poll failed: ", "the system's error text", "RESOURCE / READ", "none"},
    {"error reading buffer from kelm: ", "the library's message", "RESOURCE / READ",
     "library code"},
    {"failed obtaining chunk ", "its number and the library's message", "RESOURCE / READ",
     "library code"},
    {"error reading max crop from kelm channel: ", "the library's message", "RESOURCE / READ", "0"},
    {"error get info from kelm channel: ", "the library's message", "RESOURCE / READ", "0"},
    {"error get kelm input: ", "the library's message", "RESOURCE / READ", "0"},
    {"error parsing codec data", "", "RESOURCE / READ", "none"},
    {"the kelm frame holds no data", "", "RESOURCE / READ", "none"},
};

/* The library's error codes (KelmErrorCode), as "kelm-error-code" carries them. */
/* clang-format off */
constexpr const char *library_codes[] = {
    nullptr,
    "failed", "invalid argument", "not supported", "no permission", "not available",
    "access denied (held by another client)", "in use", "not found", "I/O", "no memory",
    "invalid state", "not started", "no buffer ready", "unknown buffer", "timeout",
    "busy (too many clients)",
};
/* clang-format on */

/* ---- Formatting ------------------------------------------------------------- */

std::string out;

// Appends to the shared buffer that all sections write to in call order; main() saves it only at
// the end. Without an argument it gives the blank line Markdown needs between blocks.
void line(const std::string &text = "") { out += text + "\n"; }

// The text must not be a null pointer, since it becomes a std::string, and it is not escaped, so a
// backtick in it would end the code span early.
std::string code(const std::string &text) { return "`" + text + "`"; }

/* Table cells hold no bar or line break. */
std::string cell(const char *text) {
  // Several GStreamer and GObject getters may return NULL for a text that was not set; that
  // becomes an empty cell here, so callers can pass their results straight in.
  std::string s = text ? text : "";
  std::string result;
  for (char c : s) {
    // The backslash keeps a renderer from taking the bar as a column border: "a|b" becomes "a\|b".
    // A line break would end the row, so it becomes a space.
    if (c == '|')
      result += "\\|";
    else if (c == '\n')
      result += ' ';
    else
      result += c;
  }
  return result;
}

// Readable form of a default value. Strings are handled first so that they come out in quotes and
// a NULL string can be told from text; other types go through GStreamer's serializer.
std::string value_text(const GValue *value) {
  if (G_VALUE_HOLDS_STRING(value)) {
    const gchar *s = g_value_get_string(value);
    return s ? "\"" + std::string(s) + "\"" : "none (NULL)";
  }
  // A GValue can hold an object or boxed type and still have a null pointer in it. That is caught
  // before serializing, so it reads the same as a NULL string.
  if ((G_VALUE_HOLDS_OBJECT(value) || G_VALUE_HOLDS_BOXED(value)) && !g_value_peek_pointer(value))
    return "none (NULL)";
  // The serializer returns NULL for a value it cannot turn into text; the cell is then left empty.
  // The returned string is owned here and freed on return, after it has been copied into the
  // result.
  g_autofree gchar *text = gst_value_serialize(value);
  return text ? text : "";
}

// g_ascii_formatd writes a decimal point in every locale, so the output does not change with the
// builder's language settings. Six significant digits are kept: 0.1 stays "0.1", 1234567 becomes
// "1.23457e+06".
std::string number(gdouble v) {
  gchar buffer[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buffer, sizeof buffer, "%.6g", v);
}

// A template, so that the signed, unsigned, long and 64-bit limits each reach the std::to_string
// overload of their own type without being narrowed.
template <typename T>
std::string integer(T v) {
  return std::to_string(v);
}

/* Range of a numeric param spec, or "". */
std::string range_text(GParamSpec *pspec) {
  // The type is compared exactly, with a chain of ifs because the G_TYPE_PARAM_* ids are looked up
  // at run time and cannot be case labels. A param spec type not listed here falls through to "",
  // and the caller then drops the range row.
  const GType t = G_PARAM_SPEC_TYPE(pspec);
  if (t == G_TYPE_PARAM_UINT)
    return integer(G_PARAM_SPEC_UINT(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_UINT(pspec)->maximum);
  if (t == G_TYPE_PARAM_INT)
    return integer(G_PARAM_SPEC_INT(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_INT(pspec)->maximum);
  if (t == G_TYPE_PARAM_UINT64)
    return integer(G_PARAM_SPEC_UINT64(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_UINT64(pspec)->maximum);
  if (t == G_TYPE_PARAM_INT64)
    return integer(G_PARAM_SPEC_INT64(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_INT64(pspec)->maximum);
  if (t == G_TYPE_PARAM_ULONG)
    return integer(G_PARAM_SPEC_ULONG(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_ULONG(pspec)->maximum);
  if (t == G_TYPE_PARAM_LONG)
    return integer(G_PARAM_SPEC_LONG(pspec)->minimum) + " to " +
           integer(G_PARAM_SPEC_LONG(pspec)->maximum);
  if (t == G_TYPE_PARAM_DOUBLE)
    return number(G_PARAM_SPEC_DOUBLE(pspec)->minimum) + " to " +
           number(G_PARAM_SPEC_DOUBLE(pspec)->maximum);
  if (t == G_TYPE_PARAM_FLOAT)
    return number(G_PARAM_SPEC_FLOAT(pspec)->minimum) + " to " +
           number(G_PARAM_SPEC_FLOAT(pspec)->maximum);
  if (t == GST_TYPE_PARAM_FRACTION) {
    // Both ends are printed as numerator and denominator, unreduced: a minimum of 0/1 and a
    // maximum of 100/1 give "0/1 to 100/1".
    auto *f = GST_PARAM_SPEC_FRACTION(pspec);
    return integer(f->min_num) + "/" + integer(f->min_den) + " to " + integer(f->max_num) + "/" +
           integer(f->max_den);
  }
  return "";
}

/* When the property may be set, as its flags declare it. */
std::string changeable_text(GParamSpec *pspec) {
  // Tested first, because the mutable flags say nothing useful about a property that cannot be
  // written.
  if (!(pspec->flags & G_PARAM_WRITABLE)) return "read only";
  // The widest state is tested first, so a property that carries several of these flags is
  // described by the most permissive one. Changing the order would understate when it can be set.
  if (pspec->flags & GST_PARAM_MUTABLE_PLAYING) return "in every state, also while streaming";
  if (pspec->flags & GST_PARAM_MUTABLE_PAUSED) return "in NULL, READY and PAUSED";
  if (pspec->flags & GST_PARAM_MUTABLE_READY) return "in NULL and READY";
  return "not declared by the element (no GST_PARAM_MUTABLE_* flag)";
}

std::string rank_text(guint rank) {
  // Only the exact named ranks get a name: 256 gives "primary (256)", while 257 gives plain "257",
  // with no hint that it lies just above primary.
  const char *name = rank == GST_RANK_NONE        ? "none"
                     : rank == GST_RANK_MARGINAL  ? "marginal"
                     : rank == GST_RANK_SECONDARY ? "secondary"
                     : rank == GST_RANK_PRIMARY   ? "primary"
                                                  : nullptr;
  return name ? std::string(name) + " (" + integer(rank) + ")" : integer(rank);
}

// Builds a comma-separated list in a fixed order. "writable" checks whether something precedes it,
// so a write-only property does not start with a comma.
std::string access_text(GParamSpec *pspec) {
  std::string s;
  if (pspec->flags & G_PARAM_READABLE) s += "readable";
  if (pspec->flags & G_PARAM_WRITABLE) s += s.empty() ? "writable" : ", writable";
  if (pspec->flags & GST_PARAM_CONTROLLABLE) s += ", controllable";
  if (pspec->flags & G_PARAM_CONSTRUCT_ONLY) s += ", construct only";
  return s;
}

std::string default_text(GParamSpec *pspec) {
  // The value belongs to the param spec and must not be freed or unset here.
  const GValue *value = g_param_spec_get_default_value(pspec);
  if (G_TYPE_IS_ENUM(pspec->value_type)) {
    // The enum's value table is reachable only through its class, and the reference keeps the
    // class alive until the nick has been copied into the returned string.
    g_autoptr(GTypeClass) e = static_cast<GTypeClass *>(g_type_class_ref(pspec->value_type));
    // Gives nick and number together, for example `auto` (0) for a value with nick "auto" and
    // number 0. A default that is not among the enum's values falls through to value_text().
    if (const GEnumValue *v = g_enum_get_value(G_ENUM_CLASS(e), g_value_get_enum(value)))
      return code(v->value_nick) + " (" + integer(v->value) + ")";
  }
  return value_text(value);
}

/* The anchor a Markdown renderer gives the heading "`name`". */
std::string anchor(const char *name) {
  std::string s;
  // Keeps letters, digits, hyphens and underscores, and lowers the letters: "is-shared-stream"
  // stays as it is, "Foo.Bar" becomes "foobar". The backticks of the heading do not count towards
  // the anchor, so the bare name is passed in.
  for (const char *c = name; *c; c++)
    if (g_ascii_isalnum(*c) || *c == '-' || *c == '_') s += g_ascii_tolower(*c);
  return s;
}

// Adds a table of the allowed values for enum and flags types and writes nothing at all for other
// types, so it can be called for every property.
void enum_values(GType type) {
  if (G_TYPE_IS_ENUM(type)) {
    g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(type));
    auto *e = G_ENUM_CLASS(klass);
    // The blank line ends the property's own table; without it these rows would be read as more
    // rows of that one.
    line();
    line("| value | nick | name |");
    line("|---|---|---|");
    for (guint i = 0; i < e->n_values; i++)
      line("| " + integer(e->values[i].value) + " | " + code(e->values[i].value_nick) + " | " +
           cell(e->values[i].value_name) + " |");
  } else if (G_TYPE_IS_FLAGS(type)) {
    g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(type));
    auto *f = G_FLAGS_CLASS(klass);
    line();
    line("| bit | nick | name |");
    line("|---|---|---|");
    // The value is printed as a decimal mask, not as a bit position: a flag defined as 1 << 3
    // shows as 8.
    for (guint i = 0; i < f->n_values; i++)
      line("| " + integer(f->values[i].value) + " | " + code(f->values[i].value_nick) + " | " +
           cell(f->values[i].value_name) + " |");
  }
}

/* ---- Sections ----------------------------------------------------------------- */

void plugin_section(GstPlugin *plugin) {
  line("# The kelm plug-in: reference");
  line();
  // Only the file name is written, so the directory the module was built in does not get into the
  // document.
  g_autofree gchar *file = g_path_get_basename(gst_plugin_get_filename(plugin));
  line("Written by `kelm-reference` from the built plug-in `" + std::string(file) +
       "` when it was built; `gst-inspect-1.0 kelmsrc` shows the same of an installed one.");
  line();
  // Markdown tables must have a header row; this one is left empty because the first column
  // already labels each row.
  line("| | |");
  line("|---|---|");
  line("| plug-in | " + code(gst_plugin_get_name(plugin)) + " |");
  line("| description | " + cell(gst_plugin_get_description(plugin)) + " |");
  line("| version | " + cell(gst_plugin_get_version(plugin)) + " |");
  line("| license | " + cell(gst_plugin_get_license(plugin)) + " |");
  line("| source module | " + cell(gst_plugin_get_source(plugin)) + " |");
  line("| binary package | " + cell(gst_plugin_get_package(plugin)) + " |");
  line("| origin | " + cell(gst_plugin_get_origin(plugin)) + " |");
  line();
}

// Expects a factory whose plug-in is loaded, as main() passes it, because the element's GType is
// not known before that.
void element_section(GstElementFactory *factory) {
  const gchar *name = GST_OBJECT_NAME(factory);
  line("## Element " + code(name));
  line();
  line("| | |");
  line("|---|---|");
  for (const char *key : {GST_ELEMENT_METADATA_LONGNAME, GST_ELEMENT_METADATA_KLASS,
                          GST_ELEMENT_METADATA_DESCRIPTION, GST_ELEMENT_METADATA_AUTHOR})
    line("| " + std::string(key) + " | " + cell(gst_element_factory_get_metadata(factory, key)) +
         " |");
  line("| rank | " + rank_text(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory))) + " |");
  const GType type = gst_element_factory_get_element_type(factory);
  std::string hierarchy;
  // Walks from the element up to the root and puts each parent in front, so the finished text
  // reads from root to leaf. After two steps from a type B with parent A it holds `A` → `B`.
  // g_type_parent() returns 0 above the root, which ends the loop.
  for (GType t = type; t; t = g_type_parent(t))
    hierarchy = code(g_type_name(t)) + (hierarchy.empty() ? "" : " → " + hierarchy);
  line("| type | " + hierarchy + " |");
  line();

  line("### Pad templates");
  line();
  // The list belongs to the factory, so it is only walked and not freed.
  for (const GList *l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
    auto *templ = static_cast<GstStaticPadTemplate *>(l->data);
    // Indexed by GstPadDirection and GstPadPresence, whose values count up from 0 in this order.
    // The strings must keep that order.
    static const char *directions[] = {"unknown", "source", "sink"};
    static const char *presences[] = {"always", "sometimes", "request"};
    line("Pad " + code(templ->name_template) + ": " + directions[templ->direction] + ", " +
         presences[templ->presence] + ". Caps, in the element's order of preference:");
    line();
    // The caps go into a fenced block, where bars and other Markdown characters stand for
    // themselves, so they need no cell().
    line("```");
    g_autoptr(GstCaps) caps = gst_static_pad_template_get_caps(templ);
    // One structure per line. Caps of ANY have no structures, so the block would then be empty.
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
      g_autofree gchar *s = gst_structure_to_string(gst_caps_get_structure(caps, i));
      line(s);
    }
    line("```");
    line();
  }
}

void properties_section(GType type) {
  // Held for the whole function, because the param specs listed below belong to the class.
  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(type));
  guint n = 0;
  // Only the array is owned here and freed; the param specs in it are borrowed. It covers
  // inherited properties too, so the loops below sort them by owner_type.
  g_autofree GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_CLASS(klass), &n);

  line("### Properties");
  line();
  line(
      "The element's own properties, in the order it installs them, then those it "
      "inherits. \"Changeable\" is what the element declares with GStreamer's "
      "GST_PARAM_MUTABLE_* flags; where it declares none, GStreamer's convention is to set "
      "the property before the element leaves READY. The element hands its settings to the "
      "camera when it creates the stream, at the first negotiation after a start; a blurb "
      "says where a property does otherwise.");
  line();
  line("| property | type | default |");
  line("|---|---|---|");
  // Index of the element's own properties. Each link only works because the detail loop below
  // writes a heading from the same name and anchor() follows how that heading is rendered.
  for (guint i = 0; i < n; i++)
    if (pspecs[i]->owner_type == type)
      line("| [" + code(pspecs[i]->name) + "](#" + anchor(pspecs[i]->name) + ") | " +
           code(g_type_name(pspecs[i]->value_type)) + " | " +
           cell(default_text(pspecs[i]).c_str()) + " |");
  line();
  for (guint i = 0; i < n; i++) {
    GParamSpec *pspec = pspecs[i];
    if (pspec->owner_type != type) continue;
    line("#### " + code(pspec->name));
    line();
    // Not a table cell, but cell() still helps here: it turns a missing blurb into empty text and
    // keeps a blurb with line breaks in one paragraph.
    line(cell(g_param_spec_get_blurb(pspec)) + " (nick: \"" + cell(g_param_spec_get_nick(pspec)) +
         "\")");
    line();
    line("| | |");
    line("|---|---|");
    const GType value_type = pspec->value_type;
    std::string type_text = code(g_type_name(value_type));
    if (G_TYPE_IS_ENUM(value_type)) type_text += " (enum)";
    if (G_TYPE_IS_FLAGS(value_type)) type_text += " (flags)";
    line("| type | " + type_text + " |");
    // Strings, booleans, enums and other types without numeric limits give "", and the row is left
    // out instead of being shown blank.
    const std::string range = range_text(pspec);
    if (!range.empty()) line("| range | " + range + " |");
    line("| default | " + cell(default_text(pspec).c_str()) + " |");
    line("| access | " + access_text(pspec) + " |");
    line("| changeable | " + changeable_text(pspec) + " |");
    // Must come after the last row of the property table, since it starts a table of its own.
    enum_values(value_type);
    line();
  }

  line("#### Inherited properties");
  line();
  line("| property | from | type | default | blurb |");
  line("|---|---|---|---|---|");
  for (guint i = 0; i < n; i++) {
    GParamSpec *pspec = pspecs[i];
    if (pspec->owner_type == type) continue;
    // Inherited properties get one row each and no heading, so they are not linked. Their defaults
    // go through value_text(), which shows an enum without the number that default_text() adds.
    line("| " + code(pspec->name) + " | " + code(g_type_name(pspec->owner_type)) + " | " +
         code(g_type_name(pspec->value_type)) + " | " +
         cell(value_text(g_param_spec_get_default_value(pspec)).c_str()) + " | " +
         cell(g_param_spec_get_blurb(pspec)) + " |");
  }
  line();
}

void signals_section(GType type) {
  line("### Signals");
  line();
  guint n = 0;
  // GLib lists the signals only of a type whose class has been initialised; properties_section(),
  // which main() calls first, has referenced it. The list holds the type's own signals, not
  // inherited ones, and only the array is freed.
  g_autofree guint *ids = g_signal_list_ids(type, &n);
  for (guint i = 0; i < n; i++) {
    GSignalQuery q;
    g_signal_query(ids[i], &q);
    std::string args;
    // Joins the type names with a comma before every one but the first. GLib may set the
    // static-scope bit in a parameter's type id; it is masked off because the id with the bit set
    // is not the plain type that g_type_name() should be asked for.
    for (guint a = 0; a < q.n_params; a++)
      args +=
          std::string(a ? ", " : "") + g_type_name(q.param_types[a] & ~G_SIGNAL_TYPE_STATIC_SCOPE);
    // Names one run stage only: a signal registered with both "first" and "last" is shown as "run
    // first".
    std::string flags = (q.signal_flags & G_SIGNAL_RUN_FIRST)  ? "run first"
                        : (q.signal_flags & G_SIGNAL_RUN_LAST) ? "run last"
                                                               : "run cleanup";
    if (q.signal_flags & G_SIGNAL_ACTION) flags += ", action";
    line("#### " + code(q.signal_name));
    line();
    // The handler's implicit arguments, the instance and the user data, are written around the
    // signal's own. A signal with parameters guint and gint reads "(GstElement *element, guint,
    // gint, gpointer user_data)".
    line("`" + std::string(g_type_name(q.return_type)) + " handler (GstElement *element" +
         (args.empty() ? "" : ", " + args) + ", gpointer user_data)`; " + flags + ".");
    for (const SignalArgs &s : signal_args)
      if (g_str_equal(s.name, q.signal_name)) {
        line();
        // Turns a table entry into a sentence: "action signal: ..." becomes "Action signal: ..."
        // with a full stop. meaning + 1 skips the character that was already written in upper
        // case.
        line(std::string(1, g_ascii_toupper(s.meaning[0])) + (s.meaning + 1) + ".");
      }
    line();
  }
}

// Prints only the events table above and asks the module nothing, so a change to the element's
// event handling must be made there as well.
void events_section() {
  line("### Events");
  line();
  line(
      "Custom upstream events (GST_EVENT_CUSTOM_UPSTREAM) the element answers, by "
      "structure name; it answers FALSE when it cannot apply one. Other events are "
      "GstBaseSrc's.");
  line();
  for (const EventDesc &e : events) {
    line("#### " + code(e.name));
    line();
    line(std::string(1, g_ascii_toupper(e.meaning[0])) + (e.meaning + 1) + ".");
    if (e.n_fields) {
      line();
      line("| field | type | meaning |");
      line("|---|---|---|");
      for (size_t i = 0; i < e.n_fields; i++)
        line("| " + code(e.fields[i].name) + " | " + e.fields[i].type + " | " +
             cell(e.fields[i].meaning) + " |");
    }
    line();
  }
}

void errors_section() {
  line("### Error messages");
  line();
  line(
      "Element errors carry the element as source and a text naming what failed. "
      "Those that pass on a failure of the camera's library quote its message, have the "
      "debug text \"KELM Error\" and a details structure (`gst_message_parse_error_details`) "
      "whose int field \"kelm-error-code\" holds the library's error code (0 where the "
      "element has no code to give). Library codes 6, 7 and 16 are reported as "
      "RESOURCE / BUSY where the element tells them apart. After an error the pipeline "
      "also gets GstBaseSrc's \"Internal data stream error.\"");
  line();
  line("| message | GError domain / code | \"kelm-error-code\" |");
  line("|---|---|---|");
  for (const ErrorDesc &e : errors) {
    // Three shapes come out: a fixed text alone, a text and tail joined by " + ", or a tail alone
    // when the element passes on the library's message unchanged. The code span marks which part
    // is literal.
    std::string text = *e.text ? code(e.text) : "";
    if (*e.tail) text += (text.empty() ? "" : " + ") + std::string(e.tail);
    line("| " + text + " | " + e.error + " | " + e.kelm_error_code + " |");
  }
  line();
  line("Library codes:");
  line();
  line("| code | meaning |");
  line("|---|---|");
  // Starts at 1 because the array index is the library's code and slot 0 is nullptr, which must
  // not be appended to a string. A new code has to be added at its own index, or the later
  // meanings shift.
  for (guint c = 1; c < G_N_ELEMENTS(library_codes); c++)
    line("| " + integer(c) + " | " + library_codes[c] + " |");
  line();
}

void tags_section() {
  line("### Tags");
  line();
  line("One tag event per start, before the first buffer (stream tags):");
  line();
  line("| tag | type | nick | description |");
  line("|---|---|---|---|");
  for (const char *tag : stream_tags) {
    // The type, nick and description can only be asked for a registered tag, so an unknown name
    // gets a row that says so and the loop moves on. This also makes a misspelled entry in
    // stream_tags visible in the output.
    if (!gst_tag_exists(tag)) {
      line("| " + code(tag) + " | not registered | | |");
      continue;
    }
    line("| " + code(tag) + " | " + code(g_type_name(gst_tag_get_type(tag))) + " | " +
         cell(gst_tag_get_nick(tag)) + " | " + cell(gst_tag_get_description(tag)) + " |");
  }
  line();
}

// Takes the name, metadata and rank from the factory alone; no provider is started and no device
// is probed. The paragraph on the devices is fixed text and has to follow the provider's code by
// hand.
void device_provider_section(GstDeviceProviderFactory *factory) {
  line("## Device provider " + code(GST_OBJECT_NAME(factory)));
  line();
  line("| | |");
  line("|---|---|");
  for (const char *key : {GST_ELEMENT_METADATA_LONGNAME, GST_ELEMENT_METADATA_KLASS,
                          GST_ELEMENT_METADATA_DESCRIPTION})
    line("| " + std::string(key) + " | " +
         cell(gst_device_provider_factory_get_metadata(factory, key)) + " |");
  line("| rank | " + rank_text(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory))) + " |");
  line();
  line(
      "One device of class \"Video/Source\" per channel of the camera; its caps are "
      "the formats, sizes and frame rates the channel gives, its element a `kelmsrc` "
      "with \"channel\" set, its properties `device.api` (\"kelm\"), `kelm.channel`, "
      "`kelm.channel-type`, `kelm.input` (input channels) and `kelm.max-framerate`. "
      "`gst-device-monitor-1.0 Video/Source` lists them.");
  line();
}

} /* namespace */

int main(int argc, char **argv) {
  // Must come before the argument check: gst_init() removes GStreamer's own options, such as
  // --gst-debug, from argv and lowers argc.
  gst_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: %s PLUGIN.so OUTPUT.md\n", argv[0]);
    // Exit status 2 means wrong usage, 1 a module that could not be loaded or an output that could
    // not be written, so a build rule can tell them apart.
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  // Loads the module from the given path, not from the installed plug-ins. On success error stays
  // null, which lets the file write at the end use the same variable.
  g_autoptr(GstPlugin) plugin = gst_plugin_load_file(argv[1], &error);
  if (!plugin) {
    fprintf(stderr, "%s: cannot load %s: %s\n", argv[0], argv[1], error->message);
    return 1;
  }

  plugin_section(plugin);
  // The list and the references it holds on the features are owned here. Both loops use it, so it
  // is freed only after the second.
  GList *features =
      gst_registry_get_feature_list_by_plugin(gst_registry_get(), gst_plugin_get_name(plugin));
  for (GList *l = features; l; l = l->next) {
    if (!GST_IS_ELEMENT_FACTORY(l->data)) continue;
    // Returns a new reference to the loaded feature, and the factory below is the same object
    // borrowed from it. Both stay valid until the end of this pass of the loop.
    g_autoptr(GstPluginFeature) loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(l->data));
    GstElementFactory *factory = GST_ELEMENT_FACTORY(loaded);
    element_section(factory);
    const GType type = gst_element_factory_get_element_type(factory);
    properties_section(type);
    signals_section(type);
    // This and the next two calls take no type: their text comes from the tables above, whichever
    // factory is being described.
    events_section();
    errors_section();
    tags_section();
  }
  // A second pass, so that device providers come after the elements whatever their order in the
  // registry.
  for (GList *l = features; l; l = l->next)
    if (GST_IS_DEVICE_PROVIDER_FACTORY(l->data))
      device_provider_section(GST_DEVICE_PROVIDER_FACTORY(l->data));
  gst_plugin_feature_list_free(features);

  // The whole text is written in one go, with its length given explicitly. GLib writes a temporary
  // file and renames it, so a failed write does not leave a half-written reference in place of the
  // old one.
  if (!g_file_set_contents(argv[2], out.c_str(), gssize(out.size()), &error)) {
    fprintf(stderr, "%s: %s\n", argv[0], error->message);
    return 1;
  }
  return 0;
}
