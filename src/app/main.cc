// Process entry: command line, wiring of the services, lifecycle.
#include "applog/log.h"

int main() {
  LOGF("Starting waypost");
  return 0;
}
