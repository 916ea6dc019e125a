#include "element-test.h"
