// The process's budget of answer bytes held for clients.

#include "base/send_budget.h"

#include "base/limits.h"

namespace corvane::base {

SendBudget& client_send_budget() {
  static SendBudget budget(kBodyLimits.client_send_budget_bytes);
  return budget;
}

}  // namespace corvane::base
