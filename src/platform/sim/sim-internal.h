// Internals shared by the files of the simulated camera.  Nothing here is
// seen by the element or by tests; tests use kelm-sim.h.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelm.h"

namespace kelmsim {

// ---- Maps (map.cpp) --------------------------------------------------------

// One typed value of a map.
struct MapValue {
  KelmMapType type = KELM_MAP_TYPE_NONE;
  guint32 u = 0;
  gboolean b = FALSE;
  gdouble d = 0.0;
  std::string s;
};

using MapEntries = std::vector<std::pair<std::string, MapValue>>;

// A snapshot of every entry, in ascending key order.
MapEntries map_entries(KelmMap *map);
void map_set_value(KelmMap *map, const std::string &key, const MapValue &value);

}  // namespace kelmsim
