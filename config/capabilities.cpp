#include "capabilities.h"

platform::GrantTable build_grant_table() { return {}; }
