// teskov_consumer_depth: reports an error two levels up the stack from a
// function that a consumer's optimiser would otherwise reach by a jump.
//
// Leaf() reports with PrintWithCaller(2), which names the statement that
// called Leaf(): the one in Mid(). Mid()'s call is its last act, which an
// optimised build compiles as a jump unless sibling-call optimisation is off,
// as the installed package asks; the report would then name main instead.
// Exit status 1 after the report.
#include "teskerror/teskerrordef.h"

[[gnu::noinline]] void Leaf() {
  tesk::TESKERRNotFoundHome->PrintWithCaller(2);
}

[[gnu::noinline]] void Mid() {
  Leaf();
}

int main() {
  Mid();
  return 1;
}
