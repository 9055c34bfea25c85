#pragma once
#include "platform/framework/acl.h"

// The capability grants of the window `main`. Built once, on the
// configuration thread; a window pattern that does not compile stops it.
platform::GrantTable build_grant_table();
