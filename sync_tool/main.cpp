// Entry of tarnel. Arguments, if any, are ignored.
#include "sync_frenzy.h"

int main() {
  run_sync_frenzy();
  return 0;
}
