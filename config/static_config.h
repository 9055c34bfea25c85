#pragma once
// The application's identity and start-up configuration, compiled in.
#include <memory>

#include "platform/framework/context.h"

inline constexpr const char* kProductName = "zorla-desktop";
inline constexpr const char* kDisplayName = "Zorla Desktop";
inline constexpr const char* kAppVersion = "0.1.0";
inline constexpr const char* kAppIdentifier = "com.dravoken.zorla-desktop";

// The embedded asset table: the bootstrap page under "/index.html".
std::unique_ptr<platform::AssetTable> embedded_assets();

// Builds the application context from constants and the asset table.
platform::AppContext build_generated_context(std::unique_ptr<platform::AssetTable> assets);

// Body of the configuration thread.
platform::AppContext generated_context_thread_main(std::unique_ptr<platform::AssetTable> assets);
