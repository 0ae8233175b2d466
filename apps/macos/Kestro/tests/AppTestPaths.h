// The programs and folders the application's tests start or read, defined in a generated source
// of the test binary (see cmake/TestPaths.h for why).
#pragma once

namespace kestro_test_paths {
const char* fakeAgentPath();
const char* fakeBackendPath();
const char* appPath();
const char* runAppScript();
const char* buildDir();
const char* sonark2DataDir();
const char* pocketDataDir();
const char* pocketBinaryDir();
}  // namespace kestro_test_paths

#define KESTRO_FAKE_AGENT_PATH (::kestro_test_paths::fakeAgentPath())
#define KESTRO_FAKE_BACKEND_PATH (::kestro_test_paths::fakeBackendPath())
#define KESTRO_APP_PATH (::kestro_test_paths::appPath())
#define KESTRO_RUN_APP_SCRIPT (::kestro_test_paths::runAppScript())
#define KESTRO_BUILD_DIR (::kestro_test_paths::buildDir())
#define KESTRO_SONARK2_DATA_DIR (::kestro_test_paths::sonark2DataDir())
#define KESTRO_POCKET_DATA_DIR (::kestro_test_paths::pocketDataDir())
#define KESTRO_POCKET_BINARY_DIR (::kestro_test_paths::pocketBinaryDir())
