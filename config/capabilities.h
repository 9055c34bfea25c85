#pragma once
#include "platform/acl.h"

// The capability grants of the window `main`.
platform::GrantTable build_grant_table();
