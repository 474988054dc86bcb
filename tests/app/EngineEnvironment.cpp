#include "support/EngineEnvironment.h"

namespace {

// Runs before main: the environment must be known before the tests start.
[[maybe_unused]] const bool engineEnvironment = ember_test::RegisterEngineEnvironment();

}  // namespace
