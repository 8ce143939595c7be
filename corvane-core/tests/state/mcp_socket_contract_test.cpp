// The bridge program shares no code with the engine, only its socket path rule: its own copy of the
// data directory must stay the one the engine uses.
#include <gtest/gtest.h>

#include "../../../corvane-mcp/src/contract.h"
#include "state/app_state.h"

TEST(McpSocketContract, BridgeLooksInTheEnginesDataDirectory) {
  EXPECT_EQ(corvane_mcp::contract::kDataDirUnderHome, corvane::state::kDataDirUnderHome);
}
