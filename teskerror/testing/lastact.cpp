// Built twice, as LASTACT_SCOPE with LASTACT_SITES (testing/lastact.h).
#include "teskerror/testing/lastact.h"

#include "teskerror/teskerror.h"

// Two steps, because # does not expand its operand: LASTACT_NAME expands LASTACT_SCOPE first, and
// LASTACT_NAME_OF then quotes the result.
#define LASTACT_NAME_OF(scope) #scope
#define LASTACT_NAME(scope) LASTACT_NAME_OF(scope)

namespace LASTACT_SCOPE {
namespace {

// Each build has its own record, since the namespace differs.
tesk::TeskError* const gRecord = tesk::NewTeskError("last act", 77);

}  // namespace

[[gnu::noinline]] void PrintAsLastAct(int& line) {
  gRecord->SetError(tesk::MakeError("printed as last act"));
  // The + 1 points at the report on the next line; keep the two adjacent.
  line = __LINE__ + 1;
  gRecord->PrintWithCaller(1);
}

[[gnu::noinline]] void SetErrorAndPrintAsLastAct(int& line) {
  line = __LINE__ + 1;
  gRecord->SetErrorAndPrint(tesk::MakeError("set as last act"), 1);
}

// Being depth 1 itself, it is passed over, and depth 2 names its caller's statement.
[[gnu::noinline]] void ReportTwoUpAsLastAct() {
  gRecord->SetErrorAndPrint(tesk::MakeError("two up"), 2);
}

[[gnu::noinline]] void CallReportingTwoUp(int& line) {
  line = __LINE__ + 1;
  ReportTwoUpAsLastAct();
  __asm__ __volatile__("");  // this call is no last act: only the one above is
}

}  // namespace LASTACT_SCOPE

namespace lastact {

extern const Sites LASTACT_SITES = {
    .scope = LASTACT_NAME(LASTACT_SCOPE),
    .printAsLastAct = LASTACT_SCOPE::PrintAsLastAct,
    .setErrorAndPrintAsLastAct = LASTACT_SCOPE::SetErrorAndPrintAsLastAct,
    .callReportingTwoUp = LASTACT_SCOPE::CallReportingTwoUp,
};

}  // namespace lastact
